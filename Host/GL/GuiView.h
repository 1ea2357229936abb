#pragma once

#include <memory>

namespace Tessaron
{
	class GlView;

	namespace GUI
	{
		/// A view of the user interface, as display handlers see it: a frame around one GL view.
		/// Owns its GL view. Not thread-safe: views live on the GL thread.
		class View
		{
		public:
			explicit View(std::unique_ptr<GlView> glView = nullptr);
			View(View const&) = delete;
			View& operator=(View const&) = delete;
			virtual ~View();

			/// The GL view (a `GlSliceView`, a `GlVolumeView`, ...); null when the view has none.
			GlView* glView() const { return m_glView.get(); }
			void setGlView(std::unique_ptr<GlView> glView);

		private:
			std::unique_ptr<GlView> m_glView;
		};
	}
}
