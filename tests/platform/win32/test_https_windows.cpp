/*
 * Spoils one field of a request at a time and expects https_exchange to answer not_opened, so no
 * server is needed.
 */
#include "platform/https.h"

#include <gtest/gtest.h>

// What the WinHTTP transport refuses before it opens anything.

namespace {

namespace platform = tolvane::platform;

TEST(HttpsRequestChecks, RefuseWhatCouldSmuggleHeadersOrIsNoPath) {
    platform::HttpsRequest request;
    request.host = "localhost";
    request.target = "/v1/catalog";
    // The line break would turn one header into two.
    request.headers = {"X-Velk: a\r\nInjected: b"};
    EXPECT_EQ(platform::https_exchange(request, {}), platform::HttpsOutcome::not_opened);
    // The spoiled field is put right before the next, so each refusal has one cause.
    request.headers.clear();
    request.target = "v1/catalog";
    EXPECT_EQ(platform::https_exchange(request, {}), platform::HttpsOutcome::not_opened);
    request.target = "/v1/catalog";
    request.host.clear();
    EXPECT_EQ(platform::https_exchange(request, {}), platform::HttpsOutcome::not_opened);
}

} // namespace
