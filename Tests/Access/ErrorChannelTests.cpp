/*
 * Tests for ErrorRecorder, which holds errors in a buffer while it has no handler. When the first
 * handler is registered, the buffer is flushed to that handler alone. After that, each new error
 * goes to every handler in registration order. Handlers are named by opaque void* ids, and
 * removing the last one resumes buffering. forwardErrors chains recorders through the virtual
 * registerError. Further tests cover copying, handlers that throw or unregister themselves, and
 * TagProxy ordering and printing.
 */
#include <Dicom/DicomError.h>

#include <Host/Testing/CapturingLogSink.h>

#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::Dicom;

namespace
{
	// Collects "<handler>:<message>" in delivery order across several handlers.
	struct Journal
	{
		std::vector<std::string> lines;
		// The returned lambda captures this, so the Journal must outlive every recorder it is
		// registered with.
		ErrorRecorder::Handler handler(std::string const& name)
		{
			return [this, name](Error const& error) { lines.push_back(name + ":" + error.message); };
		}
	};

	using Lines = std::vector<std::string>;

	// A recorder that marks every error it sees, to show that forwarding uses the virtual overload.
	class MarkingRecorder : public ErrorRecorder
	{
	public:
		using ErrorRecorder::registerError;
		// The using declaration keeps the other registerError overloads visible, since declaring
		// this override would otherwise hide them.
		void registerError(Error const& error) const override
		{
			Error marked = error;
			marked.message = "marked " + error.message;
			ErrorRecorder::registerError(marked);
		}
	};
}

TEST(ErrorRecorder, BufferedErrorsGoToFirstHandlerInOrderAndToNoLaterOne)
{
	ErrorRecorder recorder;
	Journal journal;
	// A DcmTagKey is turned into a TagProxy, checked below as (0010,0010).
	recorder.registerError(Error::MissingElement, Error::Minor, "one", DcmTagKey(DCM_PatientName));
	recorder.registerError(Error(Error::InvalidValue, Error::Warning, "two", TagProxy(0x0028, 0x0010)));
	ASSERT_EQ(recorder.bufferedErrors().size(), 2u);

	std::vector<Error> received;
	// Registration flushes both buffered errors into this handler before it returns.
	void* first = recorder.registerErrorHandler([&](Error const& error) {
		received.push_back(error);
		journal.lines.push_back("A:" + error.message);
	});
	EXPECT_NE(first, nullptr);
	EXPECT_EQ(journal.lines, (Lines{"A:one", "A:two"}));
	EXPECT_TRUE(recorder.bufferedErrors().empty());
	ASSERT_EQ(received.size(), 2u);
	EXPECT_EQ(received[0].code, Error::MissingElement);
	EXPECT_EQ(received[0].type, Error::Minor);
	EXPECT_EQ(received[0].tag, TagProxy(0x0010, 0x0010));
	EXPECT_EQ(received[1].code, Error::InvalidValue);
	EXPECT_EQ(received[1].type, Error::Warning);

	// The buffer is already empty, so the second handler receives nothing on registration.
	void* second = recorder.registerErrorHandler(journal.handler("B"));
	EXPECT_NE(second, nullptr);
	EXPECT_NE(second, first);
	EXPECT_EQ(journal.lines.size(), 2u) << "a later handler must not see buffered errors again";

	recorder.registerError(Error::Unexpected, Error::Failure, "three");
	EXPECT_EQ(journal.lines, (Lines{"A:one", "A:two", "A:three", "B:three"}));
	EXPECT_TRUE(recorder.bufferedErrors().empty());
	EXPECT_EQ(received.back().tag, TagProxy()) << "an error without a tag carries (0000,0000)";
}

TEST(ErrorRecorder, EmptyHandlerIsRefusedAndBufferStays)
{
	ErrorRecorder recorder;
	Journal journal;
	recorder.registerError(Error::ReadFailed, Error::Failure, "kept");
	// An empty std::function is refused with a null id. It is not counted, and the buffer is not
	// flushed.
	EXPECT_EQ(recorder.registerErrorHandler(ErrorRecorder::Handler()), nullptr);
	EXPECT_EQ(recorder.numErrorHandlers(), 0u);
	EXPECT_EQ(recorder.bufferedErrors().size(), 1u);

	recorder.registerErrorHandler(journal.handler("A"));
	EXPECT_EQ(journal.lines, (Lines{"A:kept"}));
}

TEST(ErrorRecorder, BufferingResumesAfterLastHandlerIsRemoved)
{
	ErrorRecorder recorder;
	Journal journal;
	void* id = recorder.registerErrorHandler(journal.handler("A"));
	recorder.registerError(Error::Unspecified, Error::Minor, "delivered");
	// Removing the only handler returns the recorder to buffering, so the next error waits for B.
	recorder.unregisterErrorHandler(id);
	recorder.registerError(Error::Unspecified, Error::Minor, "waiting");
	EXPECT_EQ(journal.lines, (Lines{"A:delivered"}));
	EXPECT_EQ(recorder.bufferedErrors().size(), 1u);

	recorder.registerErrorHandler(journal.handler("B"));
	EXPECT_EQ(journal.lines, (Lines{"A:delivered", "B:waiting"}));
}

TEST(ErrorRecorder, UnregisteringRemovesExactlyThatHandlerAndOtherIdsStayValid)
{
	ErrorRecorder recorder;
	Journal journal;
	void* a = recorder.registerErrorHandler(journal.handler("A"));
	void* b = recorder.registerErrorHandler(journal.handler("B"));
	void* c = recorder.registerErrorHandler(journal.handler("C"));

	// Removing the first id must leave the ids of B and C valid and their order intact.
	recorder.unregisterErrorHandler(a);
	recorder.registerError(Error::Unspecified, Error::Minor, "x");
	EXPECT_EQ(journal.lines, (Lines{"B:x", "C:x"}));

	recorder.unregisterErrorHandler(c);
	recorder.registerError(Error::Unspecified, Error::Minor, "y");
	recorder.unregisterErrorHandler(b);
	EXPECT_EQ(recorder.numErrorHandlers(), 0u);
	EXPECT_EQ(journal.lines, (Lines{"B:x", "C:x", "B:y"}));
}

TEST(ErrorRecorder, UnknownIdLogsAtDebugAndNullIdIsSilent)
{
	CapturingLogSink log;
	ErrorRecorder recorder;
	Journal journal;
	void* removed = recorder.registerErrorHandler(journal.handler("A"));
	void* kept = recorder.registerErrorHandler(journal.handler("B"));
	recorder.unregisterErrorHandler(removed);
	ASSERT_TRUE(log.entries().empty());

	// An id that is no longer registered is logged at Debug level under the "DICOM" category,
	// while a null id below is ignored silently.
	recorder.unregisterErrorHandler(removed);
	EXPECT_EQ(log.entries(),
			  (std::vector<CapturingLogSink::Entry>{
				  {Log::Debug, "DICOM", "Cannot unregisterErrorHandler. The given handler is not registered."}}));
	EXPECT_EQ(recorder.numErrorHandlers(), 1u);

	log.clear();
	recorder.unregisterErrorHandler(nullptr);
	EXPECT_TRUE(log.entries().empty());
	EXPECT_EQ(recorder.numErrorHandlers(), 1u);

	recorder.registerError(Error::Unspecified, Error::Minor, "z");
	EXPECT_EQ(journal.lines, (Lines{"B:z"}));
	(void)kept;
}

TEST(ErrorRecorder, ForwardingChainsThroughEveryRecorderAndFlushesTheSourceBuffer)
{
	ErrorRecorder a;
	MarkingRecorder b;
	ErrorRecorder c;
	Journal journal;
	c.registerErrorHandler(journal.handler("C"));
	// Forwarding is a handler in c's sense: b.forwardErrors(&c) returns an id that
	// unregisterErrorHandler accepts for b.
	EXPECT_NE(b.forwardErrors(&c), nullptr);

	a.registerError(Error::LoadFailed, Error::Failure, "early");
	EXPECT_TRUE(journal.lines.empty());
	// Starting to forward flushes a's buffer through b's override, which is why the message
	// arrives prefixed with "marked".
	void* id = a.forwardErrors(&b);
	EXPECT_NE(id, nullptr);
	EXPECT_EQ(journal.lines, (Lines{"C:marked early"})) << "buffered errors of A reach B when forwarding starts";

	a.registerError(Error::LoadFailed, Error::Failure, "late");
	EXPECT_EQ(journal.lines, (Lines{"C:marked early", "C:marked late"}));

	// Removing the forwarding id leaves a without handlers, so later errors stay in a's buffer.
	a.unregisterErrorHandler(id);
	a.registerError(Error::LoadFailed, Error::Failure, "stays in A");
	EXPECT_EQ(journal.lines.size(), 2u);
	EXPECT_EQ(a.bufferedErrors().size(), 1u);

	// Forwarding to null is refused with a null id and adds no handler.
	EXPECT_EQ(a.forwardErrors(nullptr), nullptr);
	EXPECT_EQ(a.numErrorHandlers(), 0u);
}

TEST(ErrorRecorder, CopyKeepsHandlersAndBufferedErrors)
{
	Journal journal;
	ErrorRecorder buffering;
	buffering.registerError(Error::Unspecified, Error::Minor, "buffered");
	// The copy takes its own buffer and handlers. Each buffer is flushed separately, so the single
	// error is delivered once per recorder.
	ErrorRecorder bufferingCopy(buffering);
	bufferingCopy.registerErrorHandler(journal.handler("copy"));
	buffering.registerErrorHandler(journal.handler("original"));
	EXPECT_EQ(journal.lines, (Lines{"copy:buffered", "original:buffered"}));

	journal.lines.clear();
	ErrorRecorder delivering;
	void* id = delivering.registerErrorHandler(journal.handler("H"));
	ErrorRecorder deliveringCopy = delivering;
	deliveringCopy.registerError(Error::Unspecified, Error::Minor, "from copy");
	EXPECT_EQ(journal.lines, (Lines{"H:from copy"}));
	deliveringCopy.unregisterErrorHandler(id);  // the copied id names the copied handler
	EXPECT_EQ(deliveringCopy.numErrorHandlers(), 0u);
	// Removing the handler from the copy leaves the original's handler in place.
	EXPECT_EQ(delivering.numErrorHandlers(), 1u);
}

TEST(ErrorRecorder, ThrowingHandlerIsNotStoredAndBufferIsKept)
{
	ErrorRecorder recorder;
	recorder.registerError(Error::Unspecified, Error::Minor, "one");
	recorder.registerError(Error::Unspecified, Error::Minor, "two");
	// The exception from the handler during the flush reaches the caller.
	EXPECT_THROW(recorder.registerErrorHandler([](Error const&) { throw std::runtime_error("handler failed"); }),
				 std::runtime_error);
	// A handler that throws during the flush is not stored, and neither buffered error is
	// consumed.
	EXPECT_EQ(recorder.numErrorHandlers(), 0u);
	EXPECT_EQ(recorder.bufferedErrors().size(), 2u);
}

TEST(ErrorRecorder, HandlerMayUnregisterItselfWhileItRuns)
{
	ErrorRecorder recorder;
	Journal journal;
	void* self = nullptr;
	// The buffer is empty at registration, so the handler first runs only after self already holds
	// its id.
	self = recorder.registerErrorHandler([&](Error const& error) {
		journal.lines.push_back("once:" + error.message);
		recorder.unregisterErrorHandler(self);
	});
	recorder.registerErrorHandler(journal.handler("B"));
	recorder.registerError(Error::Unspecified, Error::Minor, "1");
	recorder.registerError(Error::Unspecified, Error::Minor, "2");
	// After removing itself during error 1, the handler misses error 2, while B still receives
	// both.
	EXPECT_EQ(journal.lines, (Lines{"once:1", "B:1", "B:2"}));
}

TEST(TagProxy, OrdersByPackedKeyAndPrintsLikeDcmtk)
{
	// TagProxy compares by the packed key group << 16 | element, read as unsigned. That puts
	// (0008,0018) before (0010,0010), and group 0x8000 after 0x7FFF.
	TagProxy const sopInstance(DCM_SOPInstanceUID);
	TagProxy const patientName(DCM_PatientName);
	TagProxy const pixelData(DCM_PixelData);
	EXPECT_LT(sopInstance, patientName);
	EXPECT_LT(patientName, TagProxy(0x7FE0, 0x0000));
	EXPECT_LT(sopInstance, TagProxy(0x7FE0, 0x0000));
	EXPECT_FALSE(TagProxy(0x7FE0, 0x0000) < patientName);
	EXPECT_LT(TagProxy(0x0001, 0xFFFF), TagProxy(0x0002, 0x0000)) << "group outranks element";
	EXPECT_LT(TagProxy(0x7FFF, 0xFFFF), TagProxy(0x8000, 0x0000)) << "compared unsigned";
	EXPECT_EQ(TagProxy(DcmTagKey(0x0010, 0x0010)), TagProxy(0x0010, 0x0010));
	EXPECT_NE(patientName, sopInstance);
	EXPECT_EQ(sizeof(TagProxy), 4u);

	// Tags print as lowercase hex in parentheses, and an unknown private tag is named "Unknown Tag
	// & Data".
	EXPECT_EQ(pixelData.toString(), "(7fe0,0010)");
	EXPECT_EQ(patientName.tagName(), "PatientName");
	EXPECT_EQ(TagProxy(0x0009, 0x1010).tagName(), "Unknown Tag & Data");
	EXPECT_EQ(TagProxy().toString(), "(0000,0000)");
	EXPECT_EQ(patientName.key(), 0x00100010u);
}
