#pragma once

namespace Tessaron
{
	namespace GL
	{
		/// Saves the GL state groups named by `flags` (511: all) and restores them when it goes.
		/// Recorded: "StateGuard.begin" and "StateGuard.end", each with the flags. Scoped to one thread.
		class StateGuard
		{
		public:
			explicit StateGuard(int flags = 511);
			StateGuard(StateGuard const&) = delete;
			StateGuard& operator=(StateGuard const&) = delete;
			~StateGuard();

			int flags() const { return m_flags; }

		private:
			int m_flags;
		};
	}
}
