#pragma once

namespace Tessaron
{
	namespace GL
	{
		/// The GL state of one view (matrices, viewport) as drawing code passes it on. Opaque in
		/// this host: only an id, unique per view, that the recorder writes. A value type.
		class ViewState
		{
		public:
			ViewState() = default;
			explicit ViewState(int id) : m_id(id) {}

			/// A state with a fresh id (thread-safe).
			static ViewState create();

			int id() const { return m_id; }
			bool operator==(ViewState const& other) const { return m_id == other.m_id; }
			bool operator!=(ViewState const& other) const { return m_id != other.m_id; }

		private:
			int m_id = 0;
		};
	}
}
