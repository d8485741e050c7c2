// The HTTP client's own behaviour against a small real HTTP server on a loopback port: answers
// handed back or followed, failures in their words, limits, header lines. The callers' rules
// are tested at the callers: HTTPS only, trust and size limits in src/update, the secret and
// its redirects in src/till_server/readiness_test.cc.
#include "http/http.h"

#include <thread>

#include <gtest/gtest.h>

#include "tests/support/http_test_server.h"

namespace tavoro::http {
namespace {

using namespace std::chrono_literals;

using testing::HttpTestServer;

// Keeps what it is given.
class Collect : public Receiver {
 public:
  // Records that the body began; with refuse_body set it answers false, which the client must turn
  // into a failed request.
  bool start_body() override {
    started = true;
    return !refuse_body;
  }
  // Appends every piece, so body ends up as the whole body in the order it arrived.
  bool take(std::string_view piece) override {
    body.append(piece);
    return true;
  }
  bool refuse_body = false;
  bool started = false;
  std::string body;
};

// A plain-HTTP request that hands every answer back as it is; `url` must outlive it.
Request plain(std::string_view url) {
  // Everything comes back as it is: no redirect is followed and an error status is an answer, not
  // a failure. The 5 s total limit makes a server that never answers fail the test instead of
  // blocking it.
  Request request;
  request.url = url;
  request.schemes = Schemes::http_and_https;
  request.follow_redirects = false;
  request.error_status_fails = false;
  request.limits.total = 5s;
  return request;
}

std::string url_of(const HttpTestServer& server, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(server.port()) + std::string(path);
}

TEST(Http, an_answer_that_is_not_followed_comes_back_with_its_status_location_and_body) {
  // location is expected exactly as the server sent it, relative or not, because nothing is
  // followed; 403 and 503 still deliver their body since plain() does not fail on errors.
  struct Case {
    int status;
    std::string headers;
    std::string location;
  } cases[] = {
      {200, "", ""},
      {302, "Location: /elsewhere?a=1\r\n", "/elsewhere?a=1"},
      {307, "Location: http://127.0.0.1:1/x\r\n", "http://127.0.0.1:1/x"},
      {403, "", ""},
      {503, "", ""},
  };
  for (const auto& c : cases) {
    // A fresh server per case, so requests() holds only this case's request.
    HttpTestServer server([&](int, const auto&) { return HttpTestServer::answer(c.status, c.headers); });
    Collect body;
    const Outcome outcome = get(plain(url_of(server, "/healthz")), body);
    ASSERT_TRUE(outcome.answer) << c.status << ": " << outcome.answer.error().text;
    EXPECT_EQ(outcome.answer->status, c.status);
    EXPECT_EQ(outcome.answer->location, c.location) << c.status;
    EXPECT_EQ(body.body, "ok") << c.status;
    EXPECT_FALSE(outcome.refused);
    // One request even for 302 and 307: a redirect that is not followed is the final answer.
    ASSERT_EQ(server.requests().size(), 1u) << c.status;
    EXPECT_EQ(server.requests()[0].path, "/healthz");
  }
}

// /hop/{n} redirects to /hop/{n-1} (with a fragment, never sent); /hop/0 answers 200.
HttpTestServer::Handler hops() {
  // The number after the last '/' picks the hop; the relative Location "4#part" from /hop/5
  // resolves to /hop/4 and its fragment is dropped by redirect_target.
  return [](int, const HttpTestServer::Request& request) {
    const int n = std::stoi(request.path.substr(request.path.rfind('/') + 1));
    if (n == 0) return HttpTestServer::answer(200);
    return HttpTestServer::answer(302, "Location: " + std::to_string(n - 1) + "#part\r\n");
  };
}

// From /hop/5 five redirects reach /hop/0 in six requests; /hop/6 needs a sixth redirect, one past
// the limit.
TEST(Http, redirects_are_followed_to_the_final_answer_five_at_most) {
  HttpTestServer server(hops());
  const std::string five = url_of(server, "/hop/5");
  Request request = plain(five);
  request.follow_redirects = true;
  request.headers = {"X-Launch-Secret: on every hop"};
  Collect body;
  const Outcome followed = get(request, body);
  ASSERT_TRUE(followed.answer) << followed.answer.error().text;
  EXPECT_EQ(followed.answer->status, 200);
  EXPECT_EQ(body.body, "ok");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].path, "/hop/5");
  EXPECT_EQ(requests[5].path, "/hop/0");
  // The caller's header line must reach every hop, not only the first.
  for (const auto& sent : requests) EXPECT_EQ(sent.secret, "on every hop") << sent.path;

  const std::string six = url_of(server, "/hop/6");
  request.url = six;
  Collect none;
  const Outcome too_many = get(request, none);
  ASSERT_FALSE(too_many.answer);
  EXPECT_EQ(too_many.answer.error().text, "Maximum (5) redirects followed");
  // No redirect answer and no failed chain ever starts the receiver's body.
  EXPECT_FALSE(none.started);
}

TEST(Http, an_error_status_fails_with_its_number_when_the_caller_asks) {
  HttpTestServer server([](int, const auto&) { return HttpTestServer::answer(404); });
  const std::string url = url_of(server, "/missing");
  Request request = plain(url);
  request.error_status_fails = true;
  Collect body;
  const Outcome outcome = get(request, body);
  ASSERT_FALSE(outcome.answer);
  EXPECT_EQ(outcome.answer.error().text, "The requested URL returned error: 404");
  // A status that fails the request never starts the body.
  EXPECT_FALSE(body.started);
  EXPECT_FALSE(outcome.refused);
}

// The test relies on nothing listening on loopback port 1, so the connection is refused; the
// silent server accepts and then sends nothing, which fails without being a refusal.
TEST(Http, a_refused_connection_is_told_from_other_failures) {
  Discard body;
  const Outcome refused = get(plain("http://127.0.0.1:1/healthz"), body);
  ASSERT_FALSE(refused.answer);
  EXPECT_TRUE(refused.refused);

  HttpTestServer silent([](int, const auto&) { return std::string(); });
  const Outcome hung_up = get(plain(url_of(silent, "/healthz")), body);
  ASSERT_FALSE(hung_up.answer);
  EXPECT_FALSE(hung_up.refused);
}

TEST(Http, the_whole_limit_ends_an_answer_that_comes_too_late) {
  HttpTestServer server([](int, const auto&) {
    // The 1.5 s wait outlasts the 300 ms limit set below.
    std::this_thread::sleep_for(1500ms);
    return HttpTestServer::answer(200);
  });
  const std::string url = url_of(server, "/slow");
  Request request = plain(url);
  request.limits.total = 300ms;
  Discard body;
  const Outcome outcome = get(request, body);
  ASSERT_FALSE(outcome.answer);
  EXPECT_TRUE(outcome.answer.error().text.starts_with("Operation timed out after")) << outcome.answer.error().text;

  // A limit of zero fails at once with the same wording, instead of meaning no limit.
  request.limits.total = 0ms;
  const Outcome no_time = get(request, body);
  ASSERT_FALSE(no_time.answer);
  EXPECT_TRUE(no_time.answer.error().text.starts_with("Operation timed out after")) << no_time.answer.error().text;
}

// Refusing at start_body stops the transfer before any piece is taken.
TEST(Http, a_receiver_that_refuses_the_body_fails_the_request) {
  HttpTestServer server([](int, const auto&) { return HttpTestServer::answer(200); });
  Collect body;
  body.refuse_body = true;
  const Outcome outcome = get(plain(url_of(server, "/")), body);
  ASSERT_FALSE(outcome.answer);
  EXPECT_TRUE(body.body.empty());
}

// With only https allowed, the http URL fails before a connection, so the server records nothing.
TEST(Http, a_scheme_the_caller_does_not_allow_is_refused_before_any_request) {
  HttpTestServer server([](int, const auto&) { return HttpTestServer::answer(200); });
  const std::string url = url_of(server, "/");
  Request request = plain(url);
  request.schemes = Schemes::https;
  Discard body;
  const Outcome outcome = get(request, body);
  ASSERT_FALSE(outcome.answer);
  EXPECT_TRUE(outcome.answer.error().text.starts_with("Protocol \"http\" not supported"))
      << outcome.answer.error().text;
  EXPECT_TRUE(server.requests().empty());
}

// Cases, traced: "c" against /a/b?q replaces the last segment and drops the query, giving /a/c;
// "//other:9/x?y#z" keeps the base's https; "/%41/../b" loses the segment before "..", leaving /b;
// the unclosed "[::1" is rejected.
TEST(Http, a_redirect_target_is_resolved_against_the_url_it_came_from_without_its_fragment) {
  struct Case {
    const char* base;
    const char* location;
    const char* target;  // nullptr: no target
  } cases[] = {
      {"http://127.0.0.1:8/a/b?q", "c", "http://127.0.0.1:8/a/c"},
      {"http://127.0.0.1:8/a/b", "/ready#top", "http://127.0.0.1:8/ready"},
      {"https://h/a/b", "//other:9/x?y#z", "https://other:9/x?y"},
      {"https://h/a/b", "https://h2/%41/../b", "https://h2/b"},
      {"https://h/a/b", "http://[::1", nullptr},
  };
  for (const auto& c : cases) {
    const auto target = redirect_target(c.base, c.location);
    if (c.target == nullptr) {
      ASSERT_FALSE(target) << c.location << " -> " << *target;
      EXPECT_EQ(target.error().text, "URL rejected: Malformed input to a URL function");
    } else {
      ASSERT_TRUE(target) << c.location << ": " << target.error().text;
      EXPECT_EQ(*target, c.target) << c.location;
    }
  }
}

}  // namespace
}  // namespace tavoro::http
