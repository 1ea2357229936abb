#pragma once

namespace Tessaron
{
	namespace GUI
	{
		/// The display that shows the views: widgets ask it to redraw after a change. This host
		/// only counts the requests. Not thread-safe: used on the GUI thread.
		class DisplayBase
		{
		public:
			DisplayBase();
			DisplayBase(DisplayBase const&) = delete;
			DisplayBase& operator=(DisplayBase const&) = delete;
			virtual ~DisplayBase();

			/// Requests a redraw of every view.
			virtual void update();
			int updateCount() const { return m_updates; }

		private:
			int m_updates = 0;
		};
	}
}
