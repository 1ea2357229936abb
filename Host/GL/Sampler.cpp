/*
 * Stores the chosen filters and logs each change to the calling thread's recorder.
 */
#include <Host/GL/Sampler.h>

#include <Host/GL/Recorder.h>

namespace Tessaron
{
	namespace GL
	{
		Sampler::Sampler() = default;
		Sampler::~Sampler() = default;

		void Sampler::setFiltering(int minFilter, int magFilter)
		{
			m_min = minFilter;
			m_mag = magFilter;
			Recorder::current().record("Sampler.setFiltering", {argText(minFilter), argText(magFilter)}, this);
		}
	}
}
