/*
 * Hands out view ids from a single atomic counter shared by all threads.
 */
#include <Host/GL/ViewState.h>

#include <atomic>

namespace Tessaron
{
	namespace GL
	{
		ViewState ViewState::create()
		{
			static std::atomic<int> next{1};
			// The post-increment returns the old value, so the first create gives 1 and the next
			// gives 2, never the default 0.
			return ViewState(next++);
		}
	}
}
