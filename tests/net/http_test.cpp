/*
 * Exercises an HTTP client over real sockets: each fixture test starts an HTTPS server on
 * loopback, sends requests through the client and checks the outcome as well as, in several tests,
 * what the server recorded. The server's routes misbehave on purpose (stalls, dribbled bytes,
 * broken bodies, odd statuses), and the test picks one by path. Handlers run on server threads and
 * share the fixture's fields with the test thread, so these are fixed before requests start,
 * guarded by a mutex or atomic. Coroutines run on a runtime of their own while the test thread
 * blocks on a future. Error texts are mostly compared whole, so their wording is part of what is
 * tested.
 */
#include <openssl/evp.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "net/http.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "test_server.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using Outcome = std::expected<HttpResponse, HttpError>;

// The servers write to clients that hang up; that must not end the test.
const bool sigpipe_ignored = (std::signal(SIGPIPE, SIG_IGN), true);

// Runs one coroutine to its end on a runtime made for this call and hands back its result; get()
// blocks the calling thread and rethrows what the coroutine threw. The runtime is destroyed only
// after the result has been taken, and since the caller is held until then, a task may refer to
// the caller's locals.
template <class T>
T run_task(Task<T> task) {
  auto runtime = start_runtime(2);
  return asio::co_spawn(runtime_executor(*runtime), std::move(task), asio::use_future).get();
}

Outcome send(HttpClient client, HttpRequest request) {
  // The lambda captures nothing: parameters are moved into the coroutine's frame and live as long
  // as it does, while captures would live in the closure object, which can be gone before the
  // coroutine resumes.
  return run_task([](HttpClient client, HttpRequest request) -> Task<Outcome> {
    auto outcome = co_await http_send(client, std::move(request));
    co_return outcome;
  }(std::move(client), std::move(request)));
}

// The default of 20 s is far more than a loopback exchange needs, so a test that isn't about time
// limits doesn't meet one. Tests about limits pass their own.
HttpClient client(std::chrono::milliseconds timeout = 20s, HttpHeaders defaults = {}) {
  auto made = make_http_client(timeout, std::move(defaults));
  EXPECT_TRUE(made);
  return *made;
}

HttpRequest get(std::string url) { return HttpRequest{"GET", std::move(url), {}, std::nullopt, true}; }

// Hex digest, so that a mismatch between bodies of megabytes prints two short texts. SHA-256 gives
// 32 bytes and so 64 characters.
std::string sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  // The high half of the byte comes first: 0xAF gives 'a' (0xAF >> 4 is 10), then 'f' (0xAF & 15
  // is 15).
  for (unsigned i = 0; i < length; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

// The seed is fixed, so the same size gives the same bytes in every call and run, and a test can
// rebuild what it expects. The bytes follow no short cycle, so a lost, doubled or swapped piece
// changes the digest.
std::string pattern_bytes(std::size_t size) {
  std::mt19937 random(1234);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// The request as the server saw it; httplib adds address entries of its own.
struct SeenRequest {
  std::string method;
  std::map<std::string, std::string> headers;
  // A digest and a size stand in for the body, so recording an upload of 1.5 MB costs little and
  // still shows any changed byte.
  std::string body_sha256;
  std::size_t body_size = 0;
};

SeenRequest seen(const httplib::Request& request) {
  SeenRequest result{request.method, {}, sha256(request.body), request.body.size()};
  for (const auto& [name, value] : request.headers) {
    // Without this skip the exact comparison of header maps would fail on entries the client never
    // sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    // The map keeps the name as it was spelled, so a test can tell "accept" from "Accept". A
    // header sent twice would leave one entry here.
    result.headers[name] = value;
  }
  return result;
}

// Wait for something a server thread reports, with a bound for the broken case.
template <class Predicate>
bool eventually(Predicate predicate) {
  // 2000 sleeps of 10 ms bound the wait at about 20 s. The predicate runs on the calling thread,
  // so it must read server state through an atomic or a lock.
  for (int i = 0; i < 2000 && !predicate(); ++i) std::this_thread::sleep_for(10ms);
  // Asked once more after the loop, so a change during the last sleep still counts.
  return predicate();
}

// One server and one set of records per test: googletest builds a new fixture for each, so
// requests, counters and flags start fresh. Within a test they add up, which is why loops over
// cases look at the last recorded request.
class Http : public ::testing::Test {
 protected:
  // Registers the routes before the server starts taking connections. The handlers capture the
  // fixture and read base and plain_base when a request arrives, so those may be filled in later,
  // as long as that happens before the first request that needs them.
  void SetUp() override {
    auto& s = *server;
    s.Get("/big", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(big_body, "application/octet-stream");
    });
    s.Get("/headers", [this](const httplib::Request& request, httplib::Response& response) {
      remember(request);
      response.set_content("ok", "text/plain");
    });
    s.Get(R"(/status/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
      response.status = std::stoi(request.matches[1]);
      // A reason no standard table holds, so an error that says "Not Found" must have taken its
      // words from the client and not from the status line.
      response.reason = "Words Of The Server";
      response.set_content("the server's own page", "text/plain");
    });
    s.Get(R"(/r/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
      // The number is how many redirects are still to come: /r/2 leads to /r/1, then /r/0, which
      // answers. A request for /r/N therefore takes N redirects.
      int left = std::stoi(request.matches[1]);
      if (left == 0) {
        response.set_content("arrived", "text/plain");
      } else {
        response.set_redirect("/r/" + std::to_string(left - 1));
      }
    });
    s.Get("/to-missing", [](const httplib::Request&, httplib::Response& response) { response.set_redirect("/status/404"); });
    s.Get("/to-ftp", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("ftp://vorn.example/file");
    });
    s.Put("/upload", [this](const httplib::Request& request, httplib::Response& response) {
      remember(request);
      // 201 and not the default 200, so the test sees that the status really came from this
      // handler.
      response.status = 201;
    });
    // Catches a PUT that was turned into a GET while following a redirect: it would be recorded
    // here, and the redirect test expects no records.
    s.Get("/upload", [this](const httplib::Request& request, httplib::Response& response) { remember(request); });
    s.Put(R"(/moved/(\d+))", [this](const httplib::Request& request, httplib::Response& response) {
      response.status = std::stoi(request.matches[1]);
      // The Location is a full address on this server that would accept both PUT and GET, so a
      // client that did follow it would succeed and be noticed.
      response.set_header("Location", base + "/upload");
    });
    // The whole head, then 3 of the 100 bytes it announced, then the end.
    s.Put("/broken-body", [](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider(100, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("abc", 3);
        // Returning false makes httplib give up on the response, so the connection ends 97 bytes
        // short of the announced length.
        return false;
      });
    });
    s.Get("/to-plain", [this](const httplib::Request&, httplib::Response& response) {
      response.set_redirect(plain_base + "/page");
    });
    // The big body again, with no length announced.
    s.Get("/big-chunked", [this](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
        // Pieces of 64 KiB, the last one shorter: 3,000,000 bytes make 45 full pieces (2,949,120
        // bytes) and one of 50,880.
        const size_t size = std::min<size_t>(64 * 1024, big_body.size() - offset);
        if (!sink.write(big_body.data() + offset, size)) return false;
        // done() sends the closing chunk. Without it the client could not tell a complete body
        // from one that was cut off.
        if (offset + size == big_body.size()) sink.done();
        return true;
      });
    });
    // The head at once, then the body one byte at a time for long.
    s.Get("/dribble", [this](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        // 1000 bytes at 50 ms each last about 50 s, well past the client limits used here, so a
        // transfer that ends sooner was ended by the client. The releasing flag lets the handler
        // go when the test is over.
        for (int i = 0; i < 1000 && !releasing; ++i) {
          // Set before the write, so it says that the handler has reached the body, not that the
          // client has received a byte.
          dribbling = true;
          // A failed write is how the server learns that the client closed the connection;
          // AbandonedRequestIsAborted waits for the flag set here.
          if (!sink.write("x", 1)) {
            client_hung_up = true;
            return false;
          }
          std::this_thread::sleep_for(50ms);
        }
        sink.done();
        return true;
      });
    });
    s.Get("/late-head", [](const httplib::Request&, httplib::Response& response) {
      // Longer than the 500 ms connect limit and far shorter than the 20 s total that
      // ConnectLimitEndsAConnectionNeverMade sets for this route.
      std::this_thread::sleep_for(1500ms);
      response.set_content("late", "text/plain");
    });
    // No head until the test ends.
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& response) {
      while (!releasing) std::this_thread::sleep_for(10ms);
      response.set_content("late", "text/plain");
    });
    // Answers only once `n` requests are in, so it only works when they run at once.
    s.Get(R"(/gather/(\d+))", [this](const httplib::Request& request, httplib::Response& response) {
      std::unique_lock lock(mutex);
      ++gathered;
      gathered_changed.notify_all();
      // Waiting gives up the mutex, so the other handlers can enter and count themselves. With
      // /gather/6 the first five wait, and the sixth raises the count to 6 and wakes them. If the
      // rest don't come within 30 s the predicate is still false and the answer is "alone".
      bool all = gathered_changed.wait_for(lock, 30s, [&] { return gathered >= std::stoi(request.matches[1]) || releasing; });
      response.set_content(all ? "together" : "alone", "text/plain");
    });
    // Serving starts only after all routes are in place.
    served = std::make_unique<test::ServedOnLoopback>(s);
    // The port is known only now. The host is a name and not an address because the certificate is
    // checked against it.
    base = "https://vorn.example:" + std::to_string(served->port());
  }

  void TearDown() override {
    // The flag goes up before the server is taken down, because handlers in /stall and /dribble
    // loop until they see it and would otherwise hold up the shutdown.
    releasing = true;
    gathered_changed.notify_all();
    // Reset here and not left to the destructor: the mutex, the records and the flags are declared
    // after served, so they would be destroyed before it while handlers might still use them.
    served.reset();
  }

  // Called from handlers, which may run on several server threads at once, so the list is changed
  // under the mutex.
  void remember(const httplib::Request& request) {
    std::lock_guard lock(mutex);
    requests.push_back(seen(request));
  }

  // Returns a copy, so the test can look through it without holding the lock while handlers go on
  // adding.
  std::vector<SeenRequest> seen_requests() {
    std::lock_guard lock(mutex);
    return requests;
  }

  const std::string big_body = pattern_bytes(3'000'000);
  // Declared before served, which refers to it and so must be destroyed first.
  std::unique_ptr<httplib::Server> server = test::make_https_server();
  std::unique_ptr<test::ServedOnLoopback> served;
  std::string base;
  std::string plain_base;  // a plain HTTP server, where a test starts one
  std::mutex mutex;
  std::condition_variable gathered_changed;
  // Guarded by mutex, like requests.
  int gathered = 0;
  std::vector<SeenRequest> requests;
  // Set by the test thread and read by handlers. The two flags after it go the other way: handlers
  // set them and the test reads them.
  std::atomic<bool> releasing{false};
  std::atomic<bool> dribbling{false};
  std::atomic<bool> client_hung_up{false};
};

// Covers both ways to ask for a body: collected into the response, and not read at all, where the
// request still succeeds and the body stays empty.
TEST_F(Http, GetsAWholeBody) {
  auto outcome = send(client(), get(base + "/big"));
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(outcome->status, 200);
  EXPECT_EQ(outcome->url, base + "/big");
  EXPECT_EQ(sha256(outcome->body), sha256(big_body));

  auto unread = get(base + "/big");
  unread.read_body = false;
  outcome = send(client(), unread);
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(outcome->body, "");
}

TEST_F(Http, StreamsABodyPieceByPiece) {
  std::string collected;
  int pieces = 0;
  // The references into the test's locals are fine because run_task doesn't return before the
  // coroutine has ended.
  auto outcome = run_task([](HttpClient client, HttpRequest request, std::string& collected, int& pieces) -> Task<Outcome> {
    // Named first: GCC 12 destroys a temporary written inside co_await twice.
    HttpSink sink = [&](std::span<const char> piece) -> Result<void> {
      collected.append(piece.data(), piece.size());
      ++pieces;
      return ok();
    };
    auto outcome = co_await http_send_streamed(client, std::move(request), std::move(sink));
    co_return outcome;
  }(client(), get(base + "/big"), collected, pieces));
  ASSERT_TRUE(outcome) << outcome.error().text;
  // What the sink received is not kept a second time in the response.
  EXPECT_EQ(outcome->body, "");
  // A single call would mean that the body had been gathered first and handed over whole.
  EXPECT_GT(pieces, 1);
  EXPECT_EQ(sha256(collected), sha256(big_body));
}

// A sink that returns an error ends the transfer, and its text is carried unchanged to the end of
// the client's message after the address.
TEST_F(Http, SinkFailureIsABodyError) {
  auto outcome = run_task([](HttpClient client, HttpRequest request) -> Task<Outcome> {
    HttpSink sink = [](std::span<const char>) -> Result<void> {
      return std::unexpected(std::string("No space left on device (os error 28)"));
    };
    auto outcome = co_await http_send_streamed(client, std::move(request), std::move(sink));
    co_return outcome;
  }(client(), get(base + "/big")));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().failure, HttpFailure::body);
  EXPECT_EQ(outcome.error().text,
            "request or response body error for url (" + base + "/big): No space left on device (os error 28)");
}

// A body over the request's limit ends the transfer as soon as its head
// announces it or its bytes pass the limit, collected or streamed alike; a
// body of exactly the limit is taken whole.
TEST_F(Http, ABodyOverItsLimitIsABodyError) {
  const std::uint64_t size = big_body.size();  // 3,000,000 bytes
  // Limits sit at the exact size and one byte below it to pin the comparison: a limit of 3,000,000
  // takes the body and 2,999,999 refuses it. The texts pin the units too: 1,048,576 is named as 1
  // MiB and 524,288 as 512 KiB, while a number that is no whole unit stays in bytes.
  const struct {
    const char* name;
    const char* path;
    std::uint64_t limit;
    bool streamed;
    std::optional<std::string> detail;  // none: the whole body arrives
    // Zero for an announced length, since the head alone is enough to refuse the body before the
    // sink is called. Without an announcement the sink may be given bytes up to the limit, but
    // none beyond it. Collected cases have no sink, so the count stays 0.
    std::uint64_t most_taken;           // bytes the sink may see
  } cases[] = {
      {"announced, exactly the limit", "/big", size, false, std::nullopt, size},
      {"unannounced, exactly the limit", "/big-chunked", size, true, std::nullopt, size},
      {"announced, one byte over", "/big", size - 1, false, "the body is larger than 2999999 bytes", 0},
      {"announced, streamed", "/big", 1024 * 1024, true, "the body is larger than 1 MiB", 0},
      {"unannounced", "/big-chunked", 1024 * 1024, false, "the body is larger than 1 MiB", 0},
      {"unannounced, streamed", "/big-chunked", 512 * 1024, true, "the body is larger than 512 KiB", 512 * 1024},
  };
  for (const auto& c : cases) {
    auto request = get(base + c.path);
    request.max_body_bytes = c.limit;
    std::string streamed;
    auto outcome = run_task([](HttpClient client, HttpRequest request, bool streaming, std::string& streamed) -> Task<Outcome> {
      if (!streaming) co_return co_await http_send(client, std::move(request));
      HttpSink sink = [&streamed](std::span<const char> piece) -> Result<void> {
        streamed.append(piece.data(), piece.size());
        return ok();
      };
      auto outcome = co_await http_send_streamed(client, std::move(request), std::move(sink));
      co_return outcome;
    }(client(), std::move(request), c.streamed, streamed));
    if (!c.detail) {
      ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().text;
      EXPECT_EQ(sha256(c.streamed ? streamed : outcome->body), sha256(big_body)) << c.name;
      continue;
    }
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().failure, HttpFailure::body) << c.name;
    EXPECT_EQ(outcome.error().text, "request or response body error for url (" + base + c.path + "): " + *c.detail) << c.name;
    // An upper bound and not an exact count, because how much arrives before the cut depends on
    // how the bytes were split on the way.
    EXPECT_LE(streamed.size(), c.most_taken) << c.name;
  }
}

// Compares the whole header map and not single entries, so a header the client or its library adds
// unasked fails the test as much as a missing one.
TEST_F(Http, SendsOnlyTheHeadersItIsGiven) {
  struct Case {
    std::string name;
    HttpHeaders defaults;
    HttpHeaders own;
    std::map<std::string, std::string> expected;
  };
  // The port belongs in Host because it is not the default one for https.
  const std::string host = "vorn.example:" + std::to_string(served->port());
  // The last case shows that names are matched without regard to case when a request header
  // replaces a default, and that the request's spelling is the one sent: "Accept: text/html" is
  // gone and "accept: application/json" remains.
  const std::vector<Case> cases = {
      {"bare client", {}, {}, {{"Accept", "*/*"}, {"Host", host}}},
      {"browser-like call",
       {{"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) test"}},
       {{"Accept-Language", "en-US,en;q=0.9"}, {"Cookie", "CONSENT=YES+1"}},
       {{"Accept", "*/*"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Cookie", "CONSENT=YES+1"},
        {"Host", host},
        {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) test"}}},
      {"request header replaces a default", {{"Accept", "text/html"}}, {{"accept", "application/json"}},
       {{"accept", "application/json"}, {"Host", host}}},
  };
  for (const auto& c : cases) {
    auto request = get(base + "/headers");
    request.headers = c.own;
    auto outcome = send(client(20s, c.defaults), request);
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().text;
    auto requests = seen_requests();
    ASSERT_FALSE(requests.empty());
    // The list grows with each case, so the last entry is this case's request.
    EXPECT_EQ(requests.back().headers, c.expected) << c.name;
  }
}

// 400 to 499 is a client error and 500 to 599 a server error. The successes at 304 and 600 mark
// the edges: a status outside those two ranges is handed back as a response, even when it is no
// success in HTTP's terms.
TEST_F(Http, StatusFailuresNameTheStandardReason) {
  struct Case {
    std::string path;
    bool fails;
    std::string text;  // for failures; "URL" stands for the address
  };
  const std::vector<Case> cases = {
      {"/status/404", true, "HTTP status client error (404 Not Found) for url (URL)"},
      {"/status/403", true, "HTTP status client error (403 Forbidden) for url (URL)"},
      {"/status/400", true, "HTTP status client error (400 Bad Request) for url (URL)"},
      {"/status/499", true, "HTTP status client error (499 <unknown status code>) for url (URL)"},
      {"/status/503", true, "HTTP status server error (503 Service Unavailable) for url (URL)"},
      {"/status/500", true, "HTTP status server error (500 Internal Server Error) for url (URL)"},
      {"/status/599", true, "HTTP status server error (599 <unknown status code>) for url (URL)"},
      {"/status/204", false, ""},
      {"/status/299", false, ""},
      {"/status/304", false, ""},
      {"/status/600", false, ""},
  };
  for (const auto& c : cases) {
    const std::string url = base + c.path;
    auto outcome = send(client(), get(url));
    if (!c.fails) {
      ASSERT_TRUE(outcome) << c.path << ": " << outcome.error().text;
      // "/status/" has 8 characters, so substr(8) of "/status/404" is "404".
      EXPECT_EQ(outcome->status, std::stoi(c.path.substr(8))) << c.path;
      continue;
    }
    ASSERT_FALSE(outcome) << c.path;
    std::string expected = c.text;
    // The port differs from run to run, so the address is put into the expected text here.
    expected.replace(expected.find("URL"), 3, url);
    EXPECT_EQ(outcome.error().failure, HttpFailure::status) << c.path;
    EXPECT_EQ(outcome.error().text, expected);
    EXPECT_EQ(outcome.error().status, std::stoi(c.path.substr(8))) << c.path;
  }
}

TEST_F(Http, FollowsAtMostTenRedirects) {
  // Exactly at the limit: ten redirects lead from /r/10 to /r/0, and the outcome carries the last
  // address and not the one asked for.
  auto ten = send(client(), get(base + "/r/10"));
  ASSERT_TRUE(ten) << ten.error().text;
  EXPECT_EQ(ten->body, "arrived");
  EXPECT_EQ(ten->url, base + "/r/0");

  // One more than allowed: the tenth redirect reaches /r/1, and its answer would be the eleventh.
  // The error names /r/1, the address that sent the refused redirect.
  auto eleven = send(client(), get(base + "/r/11"));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().failure, HttpFailure::redirect);
  EXPECT_EQ(eleven.error().text, "error following redirect for url (" + base + "/r/1): too many redirects");

  // Here the error names the target instead, since its scheme is what is wrong.
  auto to_ftp = send(client(), get(base + "/to-ftp"));
  ASSERT_FALSE(to_ftp);
  EXPECT_EQ(to_ftp.error().failure, HttpFailure::redirect);
  EXPECT_EQ(to_ftp.error().text, "error following redirect for url (ftp://vorn.example/file): unsupported URL scheme");

  // A status failure names the address that answered it.
  auto missing = send(client(), get(base + "/to-missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "HTTP status client error (404 Not Found) for url (" + base + "/status/404)");
}

// Where a redirect may lead, and what decides an upload's answer.
TEST_F(Http, RedirectsAndTheUploadsAnswer) {
  auto plain = test::make_http_server();
  // Counted on the plain server's threads and read by the test thread, hence atomic.
  std::atomic<int> plain_requests{0};
  plain->Get("/page", [&](const httplib::Request&, httplib::Response& response) {
    ++plain_requests;
    response.set_content("sent in the clear", "text/plain");
  });
  // Declared after the server and the counter, so it is destroyed before them and no handler is
  // left using either.
  test::ServedOnLoopback plain_served(*plain);
  plain_base = "http://vorn.example:" + std::to_string(plain_served.port());

  // Builds a PUT of 200,000 bytes to one of the fixture's routes.
  auto upload = [&](const std::string& path) {
    HttpRequest request{"PUT", base + path, {{"Content-Type", "video/mp4"}}, HttpBody{}, false, false};
    const std::string bytes = pattern_bytes(200000);
    request.body->length = bytes.size();
    // The reader owns its bytes and its offset, because the request outlives this call. It is
    // mutable since each call moves the offset on; at the end count becomes 0.
    request.body->read = [bytes, offset = std::size_t{0}](std::span<char> into) mutable -> Result<std::size_t> {
      const std::size_t count = std::min(into.size(), bytes.size() - offset);
      std::copy_n(bytes.data() + offset, count, into.data());
      offset += count;
      return count;
    };
    return request;
  };
  struct Case {
    std::string name;
    HttpRequest request;
    std::optional<long> status;  // success with this status
    std::string failure;         // otherwise the error text
  };
  const std::vector<Case> cases = {
      {"https to http is never followed", get(base + "/to-plain"), std::nullopt,
       "error following redirect for url (" + plain_base + "/page): redirect from https to http refused"},
      {"an upload answered 307 keeps the 307", upload("/moved/307"), 307, ""},
      {"an upload answered 303 isn't turned into a GET", upload("/moved/303"), 303, ""},
      {"the head decides, a broken body after it doesn't matter", upload("/broken-body"), 200, ""},
  };
  for (const auto& c : cases) {
    // The request is copied out of the table, reader and offset included, so the stored one stays
    // at its start.
    auto outcome = send(client(), c.request);
    if (c.status) {
      ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().text;
      EXPECT_EQ(outcome->status, *c.status) << c.name;
      // The address is still the one asked for, which shows that no redirect was followed.
      EXPECT_EQ(outcome->url, c.request.url) << c.name;
    } else {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error().failure, HttpFailure::redirect) << c.name;
      EXPECT_EQ(outcome.error().text, c.failure) << c.name;
    }
  }
  // The refusal must come before the plain server is contacted; a request that was sent and then
  // reported as an error would be counted here.
  EXPECT_EQ(plain_requests, 0);
  EXPECT_TRUE(seen_requests().empty());  // nothing reached /upload by a redirect
}

TEST_F(Http, PutsABodyOfKnownLength) {
  struct Case {
    std::string name;
    std::size_t size;
  };
  // Zero bytes must still be sent as a body with Content-Length 0. The largest size takes at least
  // 367 reads of up to 4096 bytes.
  const std::vector<Case> cases = {{"empty", 0}, {"one piece", 100}, {"many pieces", 1'500'000}};
  for (const auto& c : cases) {
    const std::string source = pattern_bytes(c.size);
    std::size_t offset = 0;
    std::size_t largest_piece = 0;
    HttpRequest request{"PUT", base + "/upload", {{"Content-Type", "video/mp4"}}, HttpBody{}, false};
    request.body->length = source.size();
    // This reader refers to the loop's locals, which is fine because send() blocks until the
    // request has ended. The offset and the largest piece start at 0 again for each case.
    request.body->read = [&](std::span<char> into) -> Result<std::size_t> {
      largest_piece = std::max(largest_piece, into.size());
      std::size_t count = std::min(into.size(), source.size() - offset);
      std::copy_n(source.data() + offset, count, into.data());
      offset += count;
      return count;
    };
    auto outcome = send(client(), request);
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().text;
    EXPECT_EQ(outcome->status, 201) << c.name;
    // Bounds the span the client offers in one call, so a large upload is read in small pieces and
    // not all at once.
    EXPECT_LE(largest_piece, 4096u) << c.name;
    auto requests = seen_requests();
    ASSERT_FALSE(requests.empty());
    const auto& upload = requests.back();
    EXPECT_EQ(upload.method, "PUT");
    EXPECT_EQ(upload.body_size, source.size()) << c.name;
    EXPECT_EQ(upload.body_sha256, sha256(source)) << c.name;
    // No Expect, no Transfer-Encoding, no User-Agent: only these.
    const std::map<std::string, std::string> expected = {{"Accept", "*/*"},
                                                         {"Content-Length", std::to_string(source.size())},
                                                         {"Content-Type", "video/mp4"},
                                                         {"Host", "vorn.example:" + std::to_string(served->port())}};
    // Whole-map comparison again, so an extra header fails the case.
    EXPECT_EQ(upload.headers, expected) << c.name;
  }
}

// A source can fail by returning an error, whose text is passed on, or by ending before its
// announced length, where the client itself states how far it got. Both are body errors.
TEST_F(Http, UploadSourceFailuresAreBodyErrors) {
  struct Case {
    std::string name;
    std::uint64_t length;
    std::function<Result<std::size_t>(std::span<char>)> read;
    std::string detail;
  };
  // A source that gives `good` bytes, then fails or ends.
  auto failing_after = [](std::size_t good, bool ends) {
    // The count of bytes given lives in the closure, so a copy of the stored source starts from 0.
    return [good, ends, given = std::size_t{0}](std::span<char> into) mutable -> Result<std::size_t> {
      const std::size_t count = std::min(into.size(), good - given);
      // With spans of 4096 bytes and 2,000,000 good bytes, 488 full pieces and one of 1,152 are
      // given; the next call has nothing left and comes here.
      if (count == 0) {
        // Returning 0 means the end of the source. It is a failure only because fewer bytes than
        // announced were given.
        if (ends) return 0;
        return std::unexpected(std::string("Input/output error (os error 5)"));
      }
      std::fill_n(into.data(), count, 'x');
      given += count;
      return count;
    };
  };
  const std::vector<Case> cases = {
      {"read error", 10000, failing_after(0, false), "Input/output error (os error 5)"},
      {"source ends early", 10000, failing_after(0, true), "the body ended after 0 of 10000 bytes"},
      // Well past what is read ahead of the send: the failure still ends it.
      {"read error after many pieces", 3'000'000, failing_after(2'000'000, false), "Input/output error (os error 5)"},
      {"source ends after many pieces", 3'000'000, failing_after(2'000'000, true),
       "the body ended after 2000000 of 3000000 bytes"},
  };
  for (const auto& c : cases) {
    HttpRequest request{"PUT", base + "/upload", {}, HttpBody{c.length, 4096, c.read}, false};
    auto outcome = send(client(), request);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().failure, HttpFailure::body) << c.name;
    EXPECT_EQ(outcome.error().text, "request or response body error for url (" + base + "/upload): " + c.detail);
  }
}

std::string closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one; getsockname then reads back which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);  // bound, never listening, now closed: nobody answers there
  return std::to_string(ntohs(address.sin_port));
}

// Covers failures before any response: nobody listening, and a peer that doesn't speak TLS. Both
// errors carry the address as it was requested.
TEST_F(Http, SendFailuresNameTheRequestAddress) {
  const std::string refused = "https://vorn.example:" + closed_port() + "/x";
  auto outcome = send(client(), get(refused));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().failure, HttpFailure::send);
  EXPECT_EQ(outcome.error().text, "error sending request for url (" + refused + "): Connection refused");

  // TLS spoken to a plain HTTP server.
  auto plain = test::make_http_server();
  plain->Get("/", [](const httplib::Request&, httplib::Response& response) { response.set_content("plain", "text/plain"); });
  test::ServedOnLoopback plain_served(*plain);
  const std::string not_tls = "https://vorn.example:" + std::to_string(plain_served.port()) + "/";
  outcome = send(client(), get(not_tls));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().failure, HttpFailure::send);
  // Only the start is compared, since the rest is the TLS library's wording.
  EXPECT_TRUE(outcome.error().text.starts_with("error sending request for url (" + not_tls + "): ")) << outcome.error().text;

  // The same server is fine over plain HTTP.
  auto over_http = send(client(), get("http://vorn.example:" + std::to_string(plain_served.port()) + "/"));
  ASSERT_TRUE(over_http) << over_http.error().text;
  EXPECT_EQ(over_http->body, "plain");
}

// Peers are checked against the system's trusted authorities (where the
// sandbox added the test CA) and against the host name, on every request:
// the store parsed once for the process neither lets more through nor
// keeps a failed check from passing the next request.
TEST_F(Http, VerifiesPeerAndHostAgainstTheSystemStore) {
  // A certificate for the same names from an authority the system doesn't know.
  const auto stranger_dir = std::filesystem::temp_directory_path() / ("vorn-unknown-ca-" + std::to_string(::getpid()));
  // The quotes keep paths with spaces whole when the shell splits the command.
  const std::string make_ca = std::string("'") + VORN_MAKE_TEST_CA + "' '" + stranger_dir.string() + "' vorn.example";
  const int made = std::system(make_ca.c_str());
  // The certificate and key are loaded by the constructor, so the directory can be removed right
  // after it. Removing it before the assertions means that a failing one doesn't leave it behind.
  httplib::SSLServer stranger((stranger_dir / "server.pem").c_str(), (stranger_dir / "server.key").c_str());
  std::filesystem::remove_all(stranger_dir);
  ASSERT_EQ(made, 0);
  ASSERT_TRUE(stranger.is_valid());
  stranger.Get("/", [](const httplib::Request&, httplib::Response& response) { response.set_content("stranger", "text/plain"); });
  test::ServedOnLoopback stranger_served(stranger);

  // The trusted certificate, reached by an address it doesn't name.
  auto unnamed = test::make_https_server();
  unnamed->Get("/", [](const httplib::Request&, httplib::Response& response) { response.set_content("unnamed", "text/plain"); });
  test::ServedOnLoopback unnamed_served(*unnamed, 0, "127.0.0.2");

  struct Case {
    std::string url;
    bool passes;
  };
  // The good address comes first and last, so the two refusals fall between requests that must
  // pass.
  const std::vector<Case> cases = {
      {base + "/headers", true},
      {"https://vorn.example:" + std::to_string(stranger_served.port()) + "/", false},
      {"https://127.0.0.2:" + std::to_string(unnamed_served.port()) + "/", false},
      {base + "/headers", true},
  };
  for (const auto& c : cases) {
    auto outcome = send(client(), get(c.url));
    ASSERT_EQ(outcome.has_value(), c.passes) << c.url << ": " << (outcome ? outcome->body : outcome.error().text);
    if (c.passes) continue;
    EXPECT_EQ(outcome.error().failure, HttpFailure::send);
    EXPECT_TRUE(outcome.error().text.starts_with("error sending request for url (" + c.url + "): ")) << outcome.error().text;
    // Without this check a refused connection would look like a failed verification, since both
    // are send failures with the same opening words.
    EXPECT_NE(outcome.error().text.find("certificate"), std::string::npos) << outcome.error().text;
  }
}

TEST_F(Http, TimeLimitCoversTheWholeRequest) {
  struct Case {
    std::string path;
    HttpFailure failure;
    std::string phrase;
  };
  // The same limit is reported differently by how far the request got: with no head yet it is a
  // send failure, and once the head has arrived and the body is under way it is a body failure.
  const std::vector<Case> cases = {
      {"/stall", HttpFailure::send, "error sending request"},
      {"/dribble", HttpFailure::body, "request or response body error"},
  };
  for (const auto& c : cases) {
    auto outcome = send(client(1s), get(base + c.path));
    ASSERT_FALSE(outcome) << c.path;
    EXPECT_EQ(outcome.error().failure, c.failure) << c.path;
    EXPECT_EQ(outcome.error().text, c.phrase + " for url (" + base + c.path + "): operation timed out");
  }
}

// A loopback port whose connections are never made: a listening socket with
// a backlog of 0 takes one connection into its queue and, since nobody
// accepts, drops every later SYN; curl's connect then waits for its limit.
struct UnansweredPort {
  int listener = -1;
  // Kept open until the destructor, since closing them could free the place in the queue that must
  // stay taken.
  std::vector<int> fillers;
  // Stays 0 when the sockets can't be set up or the queue never fills; the test checks for that
  // before using the port.
  int port = 0;

  UnansweredPort() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 0) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    // Fill the queue until a connection stays unmade.
    for (int i = 0; i < 8; ++i) {
      // Non-blocking, so connect returns at once and poll decides how long to wait.
      const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      fillers.push_back(filler);
      ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
      pollfd wait{filler, POLLOUT, 0};
      // A connection the queue takes becomes writable almost at once over loopback. A result of 0
      // means that 300 ms passed without that, so the queue is full and the port is ready for use.
      if (::poll(&wait, 1, 300) == 0) {
        port = ntohs(address.sin_port);
        return;
      }
    }
  }
  // Closes what the constructor opened, also when it returned early.
  ~UnansweredPort() {
    for (int fd : fillers) ::close(fd);
    if (listener >= 0) ::close(listener);
  }
};

// The connect limit ends a connection that is never made, long before the
// total limit; it is no limit on a connected request's answer, and the
// total limit still rules when it is the shorter one.
TEST_F(Http, ConnectLimitEndsAConnectionNeverMade) {
  const UnansweredPort unanswered;
  ASSERT_NE(unanswered.port, 0) << "the listening socket's queue never filled";
  const std::string silent = "http://127.0.0.1:" + std::to_string(unanswered.port) + "/tool.zip";
  struct Case {
    std::string url;
    std::chrono::milliseconds total, connect;
    std::string error;  // empty: answered
    // Well below the longer limit of the failing cases: ending within 10 s where the other limit
    // is 20 s shows that the shorter one was at work.
    std::chrono::milliseconds at_most;
  };
  // The texts tell the two limits apart: "connection timed out" when the 500 ms connect limit ends
  // it, "operation timed out" when the 1 s total comes before a connect limit of 20 s.
  const std::vector<Case> cases = {
      {silent, 20s, 500ms, "error sending request for url (" + silent + "): connection timed out", 10s},
      {silent, 1s, 20s, "error sending request for url (" + silent + "): operation timed out", 10s},
      // The head comes after 1.5 s, beyond the connect limit but inside the total.
      {base + "/late-head", 20s, 500ms, "", 15s},
  };
  for (const auto& c : cases) {
    auto limited = client(c.total);
    limited.connect_timeout = c.connect;
    const auto started = std::chrono::steady_clock::now();
    auto outcome = send(limited, get(c.url));
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.error.empty()) {
      ASSERT_TRUE(outcome) << c.url << ": " << outcome.error().text;
      EXPECT_EQ(outcome->body, "late");
    } else {
      ASSERT_FALSE(outcome) << c.url;
      EXPECT_EQ(outcome.error().failure, HttpFailure::send);
      EXPECT_EQ(outcome.error().text, c.error);
    }
    EXPECT_LT(took, c.at_most) << c.url;
  }
}

// A body source that stops giving bytes (a file on a hung mount) can't hold
// a request past its time limit: the limit ends it as it ends a request to
// a silent server.
TEST_F(Http, TimeLimitCoversABodySourceThatStalls) {
  // The source blocks on this promise. The shared future can be copied along with the source, so
  // its copies all wait for the same release.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto stalls = [released](std::span<char>) -> Result<std::size_t> {
    released.wait();
    return std::unexpected(std::string("released"));
  };
  // Not run_task, which would block without a bound: here the test thread must be able to stop
  // waiting and release the source even if the request hangs.
  auto runtime = start_runtime(2);
  auto answer = asio::co_spawn(
      runtime_executor(*runtime),
      [](HttpClient client, HttpRequest request) -> Task<Outcome> {
        auto outcome = co_await http_send(client, std::move(request));
        co_return outcome;
      }(client(1s), HttpRequest{"PUT", base + "/upload", {}, HttpBody{10000, 4096, stalls}, false}),
      asio::use_future);
  const bool answered = answer.wait_for(20s) == std::future_status::ready;
  // Comes before the assertion, because a failing ASSERT returns at once and would leave the
  // source blocked while the runtime is being destroyed.
  release.set_value();  // only now does the source give up
  ASSERT_TRUE(answered) << "the request outlived its time limit";
  const auto outcome = answer.get();
  ASSERT_FALSE(outcome);
  // A send failure although the body source was at fault, because the time ran out before a
  // response head arrived.
  EXPECT_EQ(outcome.error().failure, HttpFailure::send);
  EXPECT_EQ(outcome.error().text, "error sending request for url (" + base + "/upload): operation timed out");
}

// The reader of a source that stalls for good keeps its thread after its
// request has ended. Many such requests at once (uploads of a file on a hung
// mount, as often as a page asks) leave at most own_thread_limit readers
// behind; the requests beyond them fail for want of a thread.
TEST_F(Http, StalledBodySourcesLeaveBoundedThreads) {
  // Linux lists one directory entry per thread of the process here.
  const auto threads_now = [] {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
  };
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto stalls = [released](std::span<char>) -> Result<std::size_t> {
    released.wait();
    return std::unexpected(std::string("released"));
  };
  auto runtime = start_runtime(2);
  // Taken after the runtime has started, so its workers and the fixture's server threads belong to
  // the baseline and only threads the requests add are counted.
  const std::size_t before = threads_now();
  constexpr int requests = 100;
  std::vector<std::future<Outcome>> answers;
  // All requests are started before the first is waited for, so their stalled readers exist side
  // by side.
  for (int i = 0; i < requests; ++i) {
    answers.push_back(asio::co_spawn(
        runtime_executor(*runtime),
        [](HttpClient client, HttpRequest request) -> Task<Outcome> {
          auto outcome = co_await http_send(client, std::move(request));
          co_return outcome;
        }(client(1s), HttpRequest{"PUT", base + "/upload", {}, HttpBody{10000, 4096, stalls}, false}),
        asio::use_future));
  }
  int answered = 0;
  // Counts answers of either kind, a timeout or a refusal for want of a thread. What matters is
  // that no request hangs.
  for (auto& answer : answers) answered += answer.wait_for(20s) == std::future_status::ready ? 1 : 0;
  // The transfers' own threads end just after their answers.
  std::size_t left = threads_now() - before;
  for (int i = 0; i < 2000 && left > own_thread_limit; ++i) {  // up to 20 s on a slow (sanitized) build
    std::this_thread::sleep_for(10ms);
    left = threads_now() - before;
  }
  // Wakes every blocked reader through the shared future, after the count has been taken.
  release.set_value();
  EXPECT_EQ(answered, requests);
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // A sanitizer keeps threads of its own beside the program's and slows the
  // ending ones, so the count says nothing there; the run without
  // sanitizers checks it.
  std::cout << "Under a sanitizer the threads left behind are not counted (" << left << " seen).\n";
#else
  EXPECT_LE(left, own_thread_limit) << "threads left behind by the stalled sources";
#endif
  // The readers gone, later tests find every thread free.
  for (int i = 0; i < 2000 && threads_now() > before; ++i) std::this_thread::sleep_for(10ms);
}

// Completes once the flag is seen set, polling every 10 ms. It holds a reference, so the flag must
// outlive the coroutine; the timer wait frees the thread between looks and is where a cancellation
// takes effect.
Task<void> until(const std::atomic<bool>& flag) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!flag) {
    timer.expires_after(10ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// A task that stops waiting (as a time limit of its own does) cancels the
// transfer, and the server sees the connection go.
TEST_F(Http, AbandonedRequestIsAborted) {
  auto finished = run_task([](HttpClient client, HttpRequest request, const std::atomic<bool>& dribbling) -> Task<bool> {
    using namespace asio::experimental::awaitable_operators;
    // The || operator ends with whichever side finishes first and cancels the other. Index 0 is
    // the request, index 1 the wait for the flag.
    auto outcome = co_await (http_send(client, std::move(request)) || until(dribbling));
    co_return outcome.index() == 0;
  }(client(), get(base + "/dribble"), dribbling));
  // False means that the flag came first, so the request was dropped in the middle of its body, as
  // intended.
  EXPECT_FALSE(finished);
  // The server notices only when a later write fails, which may be some sleeps after the
  // connection has closed.
  EXPECT_TRUE(eventually([&] { return client_hung_up.load(); }));
}

TEST_F(Http, ManyRequestsRunAtOnce) {
  constexpr int count = 6;  // below the test server's own thread count
  // Two threads for six requests: if a request held its thread while waiting, only two could reach
  // the server at once and the gathering would never be complete.
  auto runtime = start_runtime(2);
  std::vector<std::future<Outcome>> outcomes;
  for (int i = 0; i < count; ++i) {
    outcomes.push_back(asio::co_spawn(
        runtime_executor(*runtime),
        [](HttpClient client, HttpRequest request) -> Task<Outcome> {
          auto outcome = co_await http_send(client, std::move(request));
          co_return outcome;
        }(client(), get(base + "/gather/" + std::to_string(count))),
        asio::use_future));
  }
  for (auto& outcome : outcomes) {
    // get() in order is enough, since the server answers none of them before all six have arrived.
    auto done = outcome.get();
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(done->body, "together");
  }
}

// Refusals made before anything is sent, so no server is needed. A space in a name, an empty name
// and a line break in a value are refused, the last because it would start a header of its own; an
// empty value is allowed.
TEST(HttpBuilder, RefusesWhatCannotBeSent) {
  EXPECT_EQ(make_http_client(1s, {{"Bad Name", "x"}}).error(), "builder error");
  EXPECT_EQ(make_http_client(1s, {{"X-Split", "a\r\nInjected: yes"}}).error(), "builder error");
  EXPECT_EQ(make_http_client(1s, {{"", "x"}}).error(), "builder error");
  EXPECT_TRUE(make_http_client(1s, {{"X-Empty", ""}}));

  auto outcome = send(*make_http_client(1s), get("ftp://vorn.example/file"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().failure, HttpFailure::builder);
  EXPECT_EQ(outcome.error().text, "builder error for url (ftp://vorn.example/file): unsupported URL scheme");

  // Headers given with a request are checked when it is sent, and here the error comes back as an
  // outcome and not from building the client.
  auto bad_header = get("https://vorn.example/");
  bad_header.headers = {{"Cookie", "a\nb"}};
  outcome = send(*make_http_client(1s), bad_header);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().failure, HttpFailure::builder);
}

// Codes missing from the client's table, such as 418 and 599, keep their number and get a fixed
// placeholder, so the text is never without a reason.
TEST(HttpStatus, ReasonPhrases) {
  const std::vector<std::pair<long, std::string>> cases = {
      {200, "200 OK"},       {204, "204 No Content"},          {403, "403 Forbidden"},
      {404, "404 Not Found"}, {429, "429 Too Many Requests"},  {503, "503 Service Unavailable"},
      {418, "418 <unknown status code>"}, {599, "599 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(status_with_reason(status), text);
}

}  // namespace
}  // namespace vorn
