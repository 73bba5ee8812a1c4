#include "front/requests/routes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "front/requests/logs_endpoint.hpp"
#include "front/requests/ping.hpp"
#include "front/requests/refusal.hpp"
#include "support/blocking_pool.hpp"
#include "unit/shared/reply_test_support.hpp"

namespace velora {
namespace {

using test::bytes_of;
using test::ReplyBytes;
using namespace std::chrono_literals;

http::RequestHead get(std::string target) {
  http::RequestHead head;
  head.method = "GET";
  head.target = std::move(target);
  return head;
}

http::RequestHead post(std::string target, std::string_view body) {
  http::RequestHead head;
  head.method = "POST";
  head.target = std::move(target);
  head.content_lengths = {std::to_string(body.size())};
  return head;
}

template <class Change>
http::RequestHead with(http::RequestHead head, Change change) {
  change(head);
  return head;
}

// What admit decided, in a form that compares and prints whole.
std::string outcome(const http::Admission& admission) {
  if (const auto* read = std::get_if<http::ReadBody>(&admission))
    return "read " + std::to_string(read->length);
  return testing::PrintToString(bytes_of(std::get<http::Reply>(admission)));
}
std::string refused(RefusalKind kind) {
  return testing::PrintToString(bytes_of(handle_rejection(kind)));
}
std::string read(std::size_t length) { return "read " + std::to_string(length); }

// A body of exactly `size` bytes: the record, then spaces.
std::string padded(std::string json, std::size_t size) {
  json.resize(size, ' ');
  return json;
}

http::Reply marker(std::string body) {
  return http::Reply{299, {{"x-handler", "yes"}}, std::move(body)};
}

// admit(), then serve() with the ticket admit gave, and the one reply they
// yield, waiting for the pool with a deadline. The body is served as given,
// whatever admit asked for.
http::Reply serve_and_wait(const http::Handler& tree, const http::RequestHead& head,
                           std::string body) {
  http::Admission admission = tree.admit(head);
  if (auto* reply = std::get_if<http::Reply>(&admission)) return std::move(*reply);
  auto promise = std::make_shared<std::promise<http::Reply>>();
  auto future = promise->get_future();
  int later_calls = 0;
  auto now =
      tree.serve(head, std::move(std::get<http::ReadBody>(admission).ticket), std::move(body),
                 [&]() -> http::Done {
                   ++later_calls;
                   return [promise](http::Reply reply) { promise->set_value(std::move(reply)); };
                 });
  if (now) {
    EXPECT_EQ(later_calls, 0) << "an immediate reply takes no callback";
    return std::move(*now);
  }
  EXPECT_EQ(later_calls, 1);
  if (future.wait_for(10s) != std::future_status::ready)
    throw std::runtime_error("no reply within 10 s");
  return future.get();
}

class RouteTree : public testing::Test {
 protected:
  ~RouteTree() override { pool.shutdown(); }

  RouteHandlers recording_handlers() {
    return RouteHandlers{
        [this](const PingParams& p) { return record("ping " + p.core_sha256); },
        [this](StartParams p, http::Done done) {
          done(record("start " + p.address + " " + p.session_id));
        },
        [this](StopParams p, http::Done done) { done(record("stop " + p.session_id)); },
    };
  }

  http::Reply record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(call);
    return marker(std::move(call));
  }

  std::vector<std::string> recorded() {
    std::lock_guard lock(mutex);
    return calls;
  }

  // What a request gets end to end, as the codecs drive it.
  http::Reply exchange(const http::RequestHead& head, std::string body) {
    http::Admission admission = tree->admit(head);
    if (auto* reply = std::get_if<http::Reply>(&admission)) return std::move(*reply);
    EXPECT_EQ(std::get<http::ReadBody>(admission).length, body.size());
    return serve_and_wait(*tree, head, std::move(body));
  }

  BlockingPool pool{8};
  std::mutex mutex;
  std::vector<std::string> calls;
  std::shared_ptr<const http::Handler> tree = routes_with(pool, recording_handlers());
};

TEST_F(RouteTree, AdmitRoutesByTheOneSegmentAndTheExactMethod) {
  struct Case {
    http::RequestHead head;
    std::string outcome;
  };
  const std::string start_body = R"({"address":"a","sessionId":"s"})";
  const Case cases[] = {
      {get("/ping?coreSha256=x"), read(0)},
      {get("/ping/?coreSha256=x"), read(0)},
      {get("/logs"), read(0)},
      {get("/logs/"), read(0)},
      {get("/logs?x=1"), read(0)},
      {post("/start", start_body), read(start_body.size())},
      {post("/stop/", "[\"s\"]"), read(5)},
      {get("/ping//?coreSha256=x"), refused(RefusalKind::NoRoute)},
      {get("/ping/x?coreSha256=x"), refused(RefusalKind::NoRoute)},
      {get("/PING?coreSha256=x"), refused(RefusalKind::NoRoute)},
      {get("/%70ing?coreSha256=x"), refused(RefusalKind::NoRoute)},
      {get("//ping?coreSha256=x"), refused(RefusalKind::NoRoute)},
      {get("/unknown"), refused(RefusalKind::NoRoute)},
      {get("/"), refused(RefusalKind::NoRoute)},
      {get(""), refused(RefusalKind::NoRoute)},
      {get("*"), refused(RefusalKind::NoRoute)},
      {get("ping"), refused(RefusalKind::NoRoute)},
      // The absolute form routes on its path and reads its query.
      {get("http://localhost/logs"), read(0)},
      {get("HTTP://LOCALHOST:80/ping/?coreSha256=x"), read(0)},
      {get("http://localhost/ping"), refused(RefusalKind::BadPingQuery)},
      {get("http://localhost"), refused(RefusalKind::NoRoute)},
      {get("http://localhost?coreSha256=x"), refused(RefusalKind::NoRoute)},
      {get("http://localhost/PING"), refused(RefusalKind::NoRoute)},
      {get("ht!tp://localhost/logs"), refused(RefusalKind::NoRoute)},
      {post("/ping?coreSha256=x", ""), refused(RefusalKind::WrongMethod)},
      {get("/start"), refused(RefusalKind::WrongMethod)},
      {with(get("/stop"), [](auto& h) { h.method = "PUT"; }), refused(RefusalKind::WrongMethod)},
      {with(get("/logs"), [](auto& h) { h.method = "HEAD"; }), refused(RefusalKind::WrongMethod)},
      {with(get("/logs"), [](auto& h) { h.method = "get"; }), refused(RefusalKind::WrongMethod)},
      {with(get("/logs"), [](auto& h) { h.method = "OPTIONS"; }),
       refused(RefusalKind::WrongMethod)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(tree->admit(c.head)), c.outcome) << c.head.method << " " << c.head.target;
  }
}

TEST_F(RouteTree, AdmitRefusesAtTheFirstFailingCheck) {
  struct Case {
    const char* name;
    http::RequestHead head;
    std::string outcome;
  };
  const std::string body = R"(["s"])";
  const Case cases[] = {
      {"origin before routing", with(get("/unknown"), [](auto& h) { h.origin = "null"; }),
       refused(RefusalKind::ForbiddenClient)},
      {"host before routing", with(get("/unknown"), [](auto& h) { h.host = "example.test"; }),
       refused(RefusalKind::ForbiddenClient)},
      {"origin on a valid route and host",
       with(get("/logs"),
            [](auto& h) {
              h.origin = "http://localhost";
              h.host = "localhost";
            }),
       refused(RefusalKind::ForbiddenClient)},
      {"bad bytes before the guard",
       with(get("/unknown"),
            [](auto& h) {
              h.origin = "null";
              h.host = "localhost\x80";
            }),
       refused(RefusalKind::BadHeaderValue)},
      {"local host", with(get("/logs"), [](auto& h) { h.host = "LOCALHOST:8080"; }), read(0)},
      {"no query", get("/ping"), refused(RefusalKind::BadPingQuery)},
      {"empty query", get("/ping?"), refused(RefusalKind::BadPingQuery)},
      {"digest twice", get("/ping?coreSha256=a&coreSha256=a"), refused(RefusalKind::BadPingQuery)},
      {"another key", get("/ping?coreSha256=a&x=1"), refused(RefusalKind::BadPingQuery)},
      {"wrong method before the query", with(get("/ping"), [](auto& h) { h.method = "POST"; }),
       refused(RefusalKind::WrongMethod)},
      {"a GET ignores body headers",
       with(get("/logs"),
            [](auto& h) {
              h.content_lengths = {"x"};
              h.content_type = "text/plain";
            }),
       read(0)},
      {"no length, e.g. chunked",
       with(post("/stop", body), [](auto& h) { h.content_lengths.clear(); }),
       refused(RefusalKind::MissingLength)},
      {"no length before the type",
       with(post("/stop", body),
            [](auto& h) {
              h.content_lengths.clear();
              h.content_type = "text/plain";
            }),
       refused(RefusalKind::MissingLength)},
      {"limit before the type",
       with(post("/start", body),
            [](auto& h) {
              h.content_lengths = {"4097"};
              h.content_type = "text/plain";
            }),
       refused(RefusalKind::BodyTooLarge)},
      {"at the limit", with(post("/start", body), [](auto& h) { h.content_lengths = {"4096"}; }),
       read(4096)},
      {"empty body", with(post("/start", body), [](auto& h) { h.content_lengths = {"0"}; }),
       read(0)},
      {"json with parameters",
       with(post("/stop", body),
            [](auto& h) { h.content_type = "application/json; charset=utf-8"; }),
       read(body.size())},
      {"not json", with(post("/stop", body), [](auto& h) { h.content_type = "text/plain"; }),
       refused(RefusalKind::WrongContentType)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(tree->admit(c.head)), c.outcome) << c.name;
  }
}

TEST_F(RouteTree, ServeHandsTheRecordToItsHandlerAndSendsItsReplyUnchanged) {
  struct Case {
    http::RequestHead head;
    std::string body;
    std::string call;
  };
  const std::string full = padded(R"({"address":"/tmp/ZorvSocket_7.sock","sessionId":"s"})", 4096);
  const Case cases[] = {
      {get("/ping?coreSha256="), "", "ping "},
      {get("/ping/?coreSha256=a+b%21"), "", "ping a b!"},
      {post("/start", full), full, "start /tmp/ZorvSocket_7.sock s"},
      {post("/start", R"(["a","s"])"), R"(["a","s"])", "start a s"},
      {post("/stop", R"(["abc"])"), R"(["abc"])", "stop abc"},
      {post("/stop", R"({"sessionId":"abc"})"), R"({"sessionId":"abc"})", "stop abc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bytes_of(exchange(c.head, c.body)), bytes_of(marker(c.call))) << c.head.target;
  }
  EXPECT_EQ(recorded().size(), std::size(cases));
}

TEST_F(RouteTree, ServeRefusesABodyThatIsNotTheRecord) {
  struct Case {
    http::RequestHead head;
    std::string body;
    RefusalKind kind;
  };
  const Case cases[] = {
      {post("/stop", R"({"sessionId":"a","x":"y"})"), R"({"sessionId":"a","x":"y"})",
       RefusalKind::BadJsonBody},
      {post("/start", ""), "", RefusalKind::BadJsonBody},
      {post("/start", R"(["s"])"), R"(["s"])", RefusalKind::BadJsonBody},
      {post("/stop", R"(["s"])"), R"(["s"] )", RefusalKind::BodyReadFailure},
      {with(get("/logs"), [](auto& h) { h.origin = "null"; }), "", RefusalKind::ForbiddenClient},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bytes_of(serve_and_wait(*tree, c.head, c.body)), bytes_of(handle_rejection(c.kind)))
        << c.body;
  }
  EXPECT_EQ(bytes_of(tree->body_read_failed()),
            bytes_of(handle_rejection(RefusalKind::BodyReadFailure)));
  EXPECT_TRUE(recorded().empty());
}

TEST_F(RouteTree, LogsAreAnsweredBeforeServeReturns) {
  http::Admission admission = tree->admit(get("/logs?x=1"));
  ASSERT_TRUE(std::holds_alternative<http::ReadBody>(admission));
  bool deferred = false;
  auto reply = tree->serve(get("/logs?x=1"), std::get<http::ReadBody>(admission).ticket, "",
                           [&]() -> http::Done {
                             deferred = true;
                             return [](http::Reply) {};
                           });
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(deferred);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->headers, get_logs().headers);
}

TEST_F(RouteTree, ServeWithATicketAdmitDidNotMakeIsAnInternalError) {
  for (unsigned kind : {0u, 99u}) {
    auto reply = tree->serve(get("/logs"), http::Ticket{kind, 0, ""}, "",
                             []() -> http::Done { return [](http::Reply) {}; });
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(
        bytes_of(*reply),
        (ReplyBytes{500, test::JSON_HEADERS,
                    R"({"code":"internalError","message":"unhandled Helper request rejection"})"}));
  }
  EXPECT_TRUE(recorded().empty());
}

TEST_F(RouteTree, FailedTasksStillAnswer) {
  BlockingPool stopped;
  stopped.shutdown();
  auto throwing = [](const auto&) -> http::Reply { throw std::runtime_error("boom"); };
  auto throwing_forward = [](auto, http::Done) { throw std::runtime_error("boom"); };
  const auto shut_tree = routes_with(stopped, recording_handlers());
  const auto throwing_tree =
      routes_with(pool, RouteHandlers{throwing, throwing_forward, throwing_forward});
  const test::Headers text = {{"content-type", "text/plain; charset=utf-8"},
                              {"x-zorv-helper-protocol", "6"}};
  struct Case {
    const http::Handler& tree;
    http::RequestHead head;
    std::string body;
    ReplyBytes reply;
  };
  const std::string stop_body = R"(["s"])";
  const std::string start_body = R"(["a","s"])";
  const Case cases[] = {
      {*shut_tree,
       get("/ping?coreSha256=x"),
       "",
       {409, text, "Helper ping task failed: the blocking pool has shut down"}},
      {*throwing_tree, get("/ping?coreSha256=x"), "", {409, text, "Helper ping task failed: boom"}},
      {*throwing_tree,
       post("/start", start_body),
       start_body,
       {500, test::JSON_HEADERS,
        R"({"code":"internalError","message":"Core start task failed: boom"})"}},
      {*throwing_tree,
       post("/stop", stop_body),
       stop_body,
       {500, test::JSON_HEADERS,
        R"({"code":"internalError","message":"Core stop task failed: boom"})"}},
  };
  log_message("before the failed tasks");
  for (const Case& c : cases) {
    EXPECT_EQ(bytes_of(serve_and_wait(c.tree, c.head, c.body)), c.reply) << c.head.target;
  }
  EXPECT_EQ(test::last_log_line(), "before the failed tasks");
  EXPECT_TRUE(recorded().empty());
}

// A callback that throws must not earn the client a second reply from the
// pool's failure path.
TEST_F(RouteTree, DoneIsCalledOnceEvenWhenItThrows) {
  std::atomic<int> replies{0};
  http::Admission admission = tree->admit(get("/ping?coreSha256=x"));
  ASSERT_TRUE(std::holds_alternative<http::ReadBody>(admission));
  auto now = tree->serve(get("/ping?coreSha256=x"), std::get<http::ReadBody>(admission).ticket, "",
                         [&]() -> http::Done {
                           return [&](http::Reply) {
                             ++replies;
                             throw std::runtime_error("connection gone");
                           };
                         });
  EXPECT_FALSE(now.has_value());
  pool.wait_idle();
  EXPECT_EQ(replies.load(), 1);
}

TEST(ServiceRoutes, PingRunsOnTheSharedPool) {
  auto tree = routes_with(blocking_pool(), RouteHandlers{ping_request, {}, {}});
  ASSERT_NE(tree, nullptr);
  http::RequestHead head = get("/ping?coreSha256=not-the-pinned-digest");
  head.host = "localhost";
  ASSERT_EQ(outcome(tree->admit(head)), read(0));
  http::Reply reply = serve_and_wait(*tree, head, "");
  EXPECT_EQ(bytes_of(reply),
            (ReplyBytes{409,
                        {{"content-type", "application/json"}, {"x-zorv-helper-protocol", "6"}},
                        R"({"code":"coreSha256Mismatch","message":"Core SHA256 mismatch"})"}));
}

}  // namespace
}  // namespace velora
