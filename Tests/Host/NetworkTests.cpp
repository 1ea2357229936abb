/*
 * Unit tests for HTTP errors and for the scripted authorization provider used in network tests.
 * The first test checks that an HttpError can stand in a Utils::Expected as its error. It also
 * checks how status codes map to named constants. The other two tests check that the provider
 * gives its queued answers one per call, keeps a record of every call and its arguments, logs
 * nothing, and counts correctly when eight threads call it at once.
 */
#include <Host/Core/Filesystem.h>
#include <Host/Core/Utils.h>
#include <Host/Lib/HttpError.h>
#include <Host/Testing/CapturingLogSink.h>
#include <Host/Testing/ScriptedAuthorizationProvider.h>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

using namespace Tessaron;

TEST(HttpError, TravelsInExpectedAndThrowsOnValueAccess)
{
	// The Expected is built straight from the error, so it holds no value, and every later check
	// reads the error side.
	Utils::Expected<int, Network::HttpError> result = Network::HttpError(401, "Server authorization failed");

	ASSERT_FALSE(result.hasValue());
	EXPECT_EQ(result.error().status(), Network::Unauthorized);
	EXPECT_EQ(result.error().message(), "Server authorization failed");
	// Reading value() of an error-holding Expected must throw bad_expected_access, and that
	// exception must still carry the HttpError, so the caller can read the status from it.
	try
	{
		(void)result.value();
		FAIL() << "value() of an error must throw";
	}
	catch (Utils::bad_expected_access<Network::HttpError> const& e)
	{
		EXPECT_STREQ(e.what(), "Bad Expected access");
		EXPECT_EQ(e.error().status(), 401);
	}
	// A status of 0 maps to NoHttpAnswer, and a code with no named constant, such as 418, comes
	// back unchanged.
	EXPECT_EQ(Network::HttpError(0, "no answer").status(), Network::NoHttpAnswer);
	EXPECT_EQ(Network::HttpError(418, "").status(), 418);
}

TEST(ScriptedAuthorizationProvider, AnswersPerAttemptAndRecordsWithoutLogging)
{
	CapturingLogSink log;
	auto provider = std::make_shared<ScriptedAuthorizationProvider>();
	provider->setHeaders({"Bearer first", "Bearer second"});
	provider->setRenewAnswers({true, true, false});
	provider->setConfirmAnswers({true, false});
	std::shared_ptr<Network::AuthorizationProvider> shared = provider;
	Filesystem::Url const url("https://example.org/dicomweb/studies");

	std::vector<std::string> headers;
	std::vector<bool> renewals;
	// Four rounds against two scripted headers and three renew answers. The headers stay on the
	// last entry once the list runs out, and the fourth renewal returns false.
	for (int attempt = 1; attempt <= 4; ++attempt)
	{
		headers.push_back(shared->authorizationHeaderFor(url));
		renewals.push_back(shared->renewAuthorization(url, attempt));
	}
	std::vector<bool> confirmations{shared->confirmAuthorization(url, ""), shared->confirmAuthorization(url, "Server authorization failed"),
	                                shared->confirmAuthorization(url, "again")};

	EXPECT_EQ(headers, (std::vector<std::string>{"Bearer first", "Bearer second", "Bearer second", "Bearer second"}));
	EXPECT_EQ(renewals, (std::vector<bool>{true, true, false, false}));
	// Only two confirm answers are scripted, so the third call gets true, which is the same answer
	// the unscripted provider gives below.
	EXPECT_EQ(confirmations, (std::vector<bool>{true, false, true}));
	EXPECT_EQ(provider->renewAttempts(), (std::vector<int>{1, 2, 3, 4}));
	EXPECT_EQ(provider->confirmMessages(), (std::vector<std::string>{"", "Server authorization failed", "again"}));
	EXPECT_EQ(provider->calls().front().url, url.string());
	// The log sink must stay empty even though header values and failure messages pass through the
	// provider.
	EXPECT_TRUE(log.entries().empty());

	ScriptedAuthorizationProvider unscripted;
	EXPECT_EQ(unscripted.authorizationHeaderFor(url), "");
	EXPECT_FALSE(unscripted.renewAuthorization(url, 1));
	EXPECT_TRUE(unscripted.confirmAuthorization(url, ""));
}

TEST(ScriptedAuthorizationProvider, ServesSeveralThreads)
{
	ScriptedAuthorizationProvider provider;
	provider.setHeaders({"Basic abc"});
	Filesystem::Url const url("https://example.org/dicomweb");

	std::vector<std::thread> threads;
	for (int t = 0; t < 8; ++t)
		threads.emplace_back([&] {
			for (int i = 0; i < 200; ++i)
			{
				EXPECT_EQ(provider.authorizationHeaderFor(url), "Basic abc");
				provider.renewAuthorization(url, 1);
			}
		});
	for (auto& thread : threads)
		thread.join();

	// Eight threads each make 200 calls of each kind, so both counters must reach 8 × 200 = 1600
	// if no call is lost under concurrent access.
	EXPECT_EQ(provider.numCalls(ScriptedAuthorizationProvider::Call::Header), 1600);
	EXPECT_EQ(provider.numCalls(ScriptedAuthorizationProvider::Call::Renew), 1600);
}
