/*
 * Tests for resource lookup through registered repositories and for the thread-aware SignalImpl
 * together with its SignalReceiver. A path is resolved as repository name, a slash, then a file
 * name inside that repository. Matching is exact and case-sensitive, and a repository drops out of
 * the registry when it is destroyed. The signal tests cover which side outlives the other, changes
 * made from inside a slot during emission, blocking, copying, and connecting, emitting and
 * disconnecting from several threads at once.
 */
#include <Host/Core/Resource.h>
#include <Host/Core/Signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <thread>

using namespace Tessaron;

namespace
{
	// Serves fixed text files from a map keyed by exact name. query copies the text into a
	// ByteBuffer, or returns nullopt for an unknown name.
	class MapRepository : public Resource::Repository
	{
	public:
		MapRepository(std::string name, std::map<std::string, std::string> files) : m_name(std::move(name)), m_files(std::move(files)) {}
		std::string name() const override { return m_name; }
		bool contains(std::string_view const& name) const override { return m_files.count(std::string(name)) > 0; }
		std::optional<ByteBuffer> query(std::string_view const& name) const override
		{
			auto it = m_files.find(std::string(name));
			if (it == m_files.end())
				return std::nullopt;
			return ByteBuffer(it->second.data(), it->second.size());
		}

	private:
		std::string m_name;
		std::map<std::string, std::string> m_files;
	};

	std::string text(std::optional<ByteBuffer> const& b) { return b ? std::string(b->data(), b->size()) : "<none>"; }

	using IntSignal = SignalImpl<false, int>;

	struct Counter : SignalReceiver
	{
		Counter() = default;
		// The copy passes the source to the base constructor; a test below checks that the copy
		// starts with no connections.
		Counter(Counter const& other) : SignalReceiver(other) {}
		~Counter() override { disconnectAll(); }    // before the members go, for emitters on other threads
		std::atomic<int> calls{0};
		void connectTo(IntSignal& signal)
		{
			// Connecting with this as the owner lets the signal drop this slot when the receiver
			// goes away.
			signal.connect(this, [this](int) { ++calls; });
		}
	};
}

TEST(Resource, LookupIsExactAndRepositoriesLeaveWhenDestroyed)
{
	auto repository = std::make_unique<MapRepository>(
		"TestRepo", std::map<std::string, std::string>{{"Pipeline.vert", "vertex"}, {"sub/x.frag", "nested"}});
	Resource::addRepository(repository.get());
	// Adding the same repository twice must list it only once.
	Resource::addRepository(repository.get());
	auto const listed = Resource::repositories();
	EXPECT_EQ(std::count(listed.begin(), listed.end(), repository.get()), 1);

	struct Case
	{
		char const* path;
		char const* found;
	};
	// Lookup needs the exact repository name, a slash and the exact file name, with matching case.
	// A bare repository name or an empty path finds nothing.
	Case const cases[] = {
		{"TestRepo/Pipeline.vert", "vertex"},
		{"TestRepo/sub/x.frag", "nested"},
		{"testrepo/Pipeline.vert", "<none>"},
		{"TestRepo/pipeline.vert", "<none>"},
		{"TestRepo/Missing.frag", "<none>"},
		{"Other/Pipeline.vert", "<none>"},
		{"TestRepo", "<none>"},
		{"", "<none>"},
	};
	for (auto const& c : cases)
		EXPECT_EQ(text(Resource::query(c.path)), c.found) << c.path;

	auto* raw = repository.get();
	// Destroying the repository must take it out of the registry, so a later query does not reach
	// a freed object.
	repository.reset();
	auto const after = Resource::repositories();
	EXPECT_EQ(std::find(after.begin(), after.end(), raw), after.end());
	EXPECT_FALSE(Resource::query("TestRepo/Pipeline.vert"));
}

TEST(Signal, ReceiverDestroyedFirstIsNoLongerCalled)
{
	IntSignal signal;
	auto receiver = std::make_unique<Counter>();
	receiver->connectTo(signal);
	int unowned = 0;
	signal.connect([&unowned](int v) { unowned += v; });
	signal.emitSignal(1);
	EXPECT_EQ(receiver->calls, 1);
	EXPECT_EQ(signal.numConnections(), 2);

	// Only the slot owned by the receiver goes; the slot without an owner stays and still receives
	// 2, so the total becomes 1 + 2 = 3.
	receiver.reset();
	EXPECT_EQ(signal.numConnections(), 1);
	signal.emitSignal(2);
	EXPECT_EQ(unowned, 3);
}

TEST(Signal, SignalDestroyedFirstDetachesFromReceivers)
{
	Counter receiver;
	{
		IntSignal first, second;
		receiver.connectTo(first);
		receiver.connectTo(second);
		EXPECT_EQ(receiver.numConnections(), 2);
	}
	// Both signals were destroyed while the receiver lived, so the receiver holds no connections
	// and its destructor touches no dead signal.
	EXPECT_EQ(receiver.numConnections(), 0);    // and its destructor touches no dead signal
}

TEST(Signal, SlotsDisconnectedDuringEmissionAreSkipped)
{
	IntSignal signal;
	std::string order;
	int second = 0;
	int first = signal.connect([&](int) {
		order += "1";
		signal.disconnect(first);
		signal.disconnect(second);
	});
	second = signal.connect([&](int) { order += "2"; });
	signal.connect([&](int) {
		order += "3";
		signal.connect([&](int) { order += "N"; });    // joins from the next emission on
	});
	signal.emitSignal(0);
	// Slot 1 disconnects itself and slot 2 before slot 2 runs, so slot 2 is skipped. On the second
	// emission, slot 3 runs and then the N added during the first emission runs. The N added
	// during the second emission does not run yet.
	EXPECT_EQ(order, "13");
	signal.emitSignal(0);
	EXPECT_EQ(order, "133N");
}

TEST(Signal, SlotMayDestroyAnotherReceiverOrTheSignalItself)
{
	auto signal = std::make_unique<IntSignal>();
	auto victim = std::make_unique<Counter>();
	signal->connect([&](int) { victim.reset(); });
	victim->connectTo(*signal);
	signal->emitSignal(0);
	// The victim's own slot comes after the slot that destroys it, so that slot must not be called
	// once the victim is gone.
	EXPECT_EQ(victim, nullptr);

	int after = 0;
	signal->connect([&](int) { signal.reset(); });
	signal->connect([&](int) { ++after; });
	signal->emitSignal(0);
	EXPECT_EQ(signal, nullptr);
	// Once a slot destroys the signal itself, emission stops and the later slot never runs.
	EXPECT_EQ(after, 0);
}

TEST(Signal, BlockedSignalDropsEmissionsAndCopiesStartEmpty)
{
	IntSignal signal;
	Counter receiver;
	receiver.connectTo(signal);
	signal.setBlocked(true);
	signal.emitSignal(0);
	EXPECT_EQ(receiver.calls, 0);
	signal.setBlocked(false);
	signal.emitSignal(0);
	EXPECT_EQ(receiver.calls, 1);

	IntSignal copy(signal);
	// A copied signal or receiver starts with no connections. Disconnecting by receiver pointer
	// drops every slot that receiver owns.
	EXPECT_EQ(copy.numConnections(), 0);
	Counter receiverCopy(receiver);
	EXPECT_EQ(receiverCopy.numConnections(), 0);
	signal.disconnect(&receiver);
	EXPECT_EQ(receiver.numConnections(), 0);
}

TEST(Signal, ConcurrentConnectDisconnectAndEmit)
{
	IntSignal signal;
	std::atomic<int> calls{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; ++t)
		threads.emplace_back([&] {
			for (int i = 0; i < 500; ++i)
			{
				Counter local;
				local.connectTo(signal);
				int id = signal.connect([&calls](int) { ++calls; });
				signal.emitSignal(i);
				signal.disconnect(id);
			}
		});
	for (auto& t : threads)
		t.join();
	EXPECT_EQ(signal.numConnections(), 0);
	// Each of the 2000 iterations (4 threads × 500) gets at least its own lambda called. Slots
	// from other threads that are connected at the same moment can add more calls, hence the lower
	// bound. Each local Counter disconnects when it is destroyed, so no connections remain at the
	// end.
	EXPECT_GE(calls.load(), 2000);
}
