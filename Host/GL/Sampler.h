#pragma once

namespace Tessaron
{
	namespace GL
	{
		/// Texture sampling settings, passed along with a texture to `Program::setArgument`.
		/// Filters are GL constants (9728 nearest, 9729 linear); linear by default.
		/// Recorded: "Sampler.setFiltering" (min, mag). Not thread-safe.
		class Sampler
		{
		public:
			Sampler();
			~Sampler();

			void setFiltering(int minFilter, int magFilter);
			int minFilter() const { return m_min; }
			int magFilter() const { return m_mag; }

		private:
			int m_min = 9729;
			int m_mag = 9729;
		};
	}
}
