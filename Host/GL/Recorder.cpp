/*
 * Keeps one recorder per thread, created on the thread's first call to current. record appends
 * Calls in order. calls, ops and count scan that log, and reset empties it without touching the
 * instance cache. instance caches one shared_ptr<void> per type_index. The destructor and
 * resetInstances move the cache out before destroying it, so instance destructors that record or
 * look up instances see an empty cache.
 */
#include <Host/GL/Recorder.h>

#include <Host/Core/Properties.h>

#include <algorithm>

namespace Tessaron
{
	namespace GL
	{
		Recorder& Recorder::current()
		{
			// Constructed on each thread's first call, and destroyed when that thread exits.
			thread_local Recorder recorder;
			return recorder;
		}

		Recorder::Recorder() = default;

		Recorder::~Recorder()
		{
			// Instances may draw through the recorder while they go; drop them before the calls.
			auto instances = std::move(m_instances);
			// Clearing here, in the destructor body, runs instance destructors while m_calls still
			// exists. The members are destroyed only after the body.
			instances.clear();
		}

		void Recorder::record(Call call)
		{
			m_calls.push_back(std::move(call));
		}

		void Recorder::record(std::string op, std::vector<std::string> args, void const* object,
		                      std::vector<std::vector<double>> arrays)
		{
			// Call lists arrays before object, unlike the parameter order.
			m_calls.push_back(Call{std::move(op), std::move(args), std::move(arrays), object});
		}

		std::vector<Call> Recorder::calls(std::string const& op) const
		{
			std::vector<Call> result;
			// Keeps the recorded order, so callers can compare sequences.
			std::copy_if(m_calls.begin(), m_calls.end(), std::back_inserter(result), [&](Call const& c) { return c.op == op; });
			return result;
		}

		std::vector<std::string> Recorder::ops() const
		{
			std::vector<std::string> result;
			result.reserve(m_calls.size());
			for (auto const& call : m_calls)
				result.push_back(call.op);
			return result;
		}

		int Recorder::count(std::string const& op) const
		{
			return static_cast<int>(std::count_if(m_calls.begin(), m_calls.end(), [&](Call const& c) { return c.op == op; }));
		}

		void Recorder::reset()
		{
			m_calls.clear();
		}

		void Recorder::resetInstances()
		{
			auto instances = std::move(m_instances);
			// A moved-from map is valid but in an unspecified state. Clearing it makes the cache
			// empty before the old instances are destroyed on the next line.
			m_instances.clear();
			instances.clear();
		}

		std::shared_ptr<void> Recorder::instance(std::type_index type, std::function<std::shared_ptr<void>()> const& create)
		{
			// Only the first call for a type runs create. Later calls return the stored pointer
			// and ignore their own create.
			auto it = m_instances.find(type);
			if (it != m_instances.end())
				return it->second;
			auto created = create();
			m_instances.emplace(type, created);
			return created;
		}

		std::string argText(int value) { return std::to_string(value); }
		std::string argText(unsigned value) { return std::to_string(value); }
		// Uses the Properties text form, so a double reads back exactly as the header describes.
		std::string argText(double value) { return Properties::valueText(Properties::Value(value)); }
		std::string argText(bool value) { return value ? "1" : "0"; }
	}
}
