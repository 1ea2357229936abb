#pragma once

#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace Tessaron
{
	namespace GL
	{
		/// One recorded GL operation. `op` is "Class.operation" ("Program.enable",
		/// "VertexBuffer.draw"); `args` hold the scalar arguments as text (integers in decimal,
		/// floating-point numbers in the shortest text that reads back exactly, bools "1"/"0");
		/// `arrays` hold vector and buffer arguments (colours, matrices column by column, vertex
		/// data); `object` is the object that made the call.
		struct Call
		{
			std::string op;
			std::vector<std::string> args;
			std::vector<std::vector<double>> arrays;
			void const* object = nullptr;
		};

		/// This host makes no OpenGL calls: every GL operation is appended to the recorder of the
		/// calling thread, which stands in for that thread's GL context. Tests read and reset it.
		/// The recorder also keeps the per-context shared instances (`InstanceManagerBase`).
		/// Each thread has its own recorder, so no locking is needed; a recorder must only be used
		/// by its own thread.
		class Recorder
		{
		public:
			/// The recorder of the calling thread.
			static Recorder& current();

			Recorder();
			Recorder(Recorder const&) = delete;
			Recorder& operator=(Recorder const&) = delete;
			~Recorder();

			void record(Call call);
			void record(std::string op, std::vector<std::string> args = {}, void const* object = nullptr,
			            std::vector<std::vector<double>> arrays = {});

			std::vector<Call> const& calls() const { return m_calls; }
			/// The calls of one operation, in order.
			std::vector<Call> calls(std::string const& op) const;
			/// The operation names, in order.
			std::vector<std::string> ops() const;
			int count(std::string const& op) const;

			/// Forgets the recorded calls; the shared instances stay.
			void reset();
			/// Destroys the shared instances, as if the GL context were new.
			void resetInstances();

			/// The shared instance of a type, made by `create` on first use. Prefer
			/// `InstanceManagerBase::lookup<T>()`.
			std::shared_ptr<void> instance(std::type_index type, std::function<std::shared_ptr<void>()> const& create);

		private:
			std::vector<Call> m_calls;
			std::unordered_map<std::type_index, std::shared_ptr<void>> m_instances;
		};

		/// Argument texts as the recorder writes them.
		std::string argText(int value);
		std::string argText(unsigned value);
		std::string argText(double value);
		std::string argText(bool value);
	}
}
