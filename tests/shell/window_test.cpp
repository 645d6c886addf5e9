// The real vorn program in a real window: pages served on loopback under the
// service's, the partner's and another site's names call window.vorn and
// report what they saw to the test server; navigation hands foreign
// addresses to a test launcher; downloads land in the download directory;
// closing the window ends the process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "test_server.hpp"
#include "test_desktop.hpp"
#include "vorn_process.hpp"
#include "x11_window.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Both are bare host names: the pages put a scheme in front of them, and serve_pages compares them
// with the Host header, which carries no port because the servers use the default ports 443 and
// 80.
const std::string service = VORN_SERVICE_HOST;
const std::string partner = VORN_PARTNER_DOMAIN;
// The tag macro is joined to the literal without a space, so a separator has to come from the
// macro itself. The clip page reports navigator.userAgent, and the test compares it with this
// string exactly.
const std::string user_agent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15" VORN_USER_AGENT_TAG;
// Only a guard against a hang; nothing is asserted about how long anything takes.

std::string acl(const std::string& command) { return "Command " + command + " not allowed by ACL"; }

// Shared by the pages: run calls, collect outcomes, post them to the service.
const std::string page_helpers = R"js(
const settle = (promise) => promise.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
const report = (name, results) => fetch("https://)js" + service + R"js(/report", {
  method: "POST", mode: "no-cors", body: JSON.stringify({ name, results }) });
// A hand-made bridge request with a forged Origin header.
const forged = () => fetch("vorn-ipc://localhost/invoke", {
  method: "POST", headers: { "Origin": "https://)js" + service + R"js(" },
  body: JSON.stringify({ cmd: "yt_page", args: { videoId: "dQw4w9WgXcQ" } }) })
  .then((r) => r.text().then((t) => ({ status: r.status, body: t })), (e) => ({ failed: String(e) }));
)js";

// The helpers go into the same script element ahead of `script`, so a page can use settle, report
// and forged without defining them. The pages below are built from this during static
// initialisation, which follows the order of definition, so page_helpers has to stay above them.
std::string html(const std::string& script, const std::string& body = "") {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>test</title></head><body>" + body +
         "<script>" + page_helpers + script + "</script></body></html>";
}

// Drives the first half of the chain: argument errors and refusals are collected one by one, an
// upload is started without awaiting it, an event makes a round trip, and then the results are
// posted. The message listener is added before the iframe, so "frame-done" can't be missed; it
// starts three downloads and finally moves on to the plain http page. The second clip.mp4 is
// expected as "clip (1).mp4", and the blob without a name as "vorn-clip.mp4".
const std::string clip_page = html(R"js(
(async () => {
  const r = {};
  r.userAgent = navigator.userAgent;
  r.upload = await settle(vorn.invoke("upload_window", { path: "/etc/hostname", uploadUrl: "https://storage.googleapis.com/b/o" }));
  r.missingKey = await settle(vorn.invoke("yt_page", {}));
  r.noArgs = await settle(vorn.invoke("yt_page"));
  r.wrongType = await settle(vorn.invoke("yt_window", { url: "https://youtu.be/x", start: "1", end: 2 }));
  r.nullValue = await settle(vorn.invoke("yt_page", { videoId: null }));
  r.arrayArgs = await settle(vorn.invoke("upload_window", ["a", "b"]));
  r.bytes = await settle(vorn.invoke("yt_page", new Uint8Array([1, 2, 3])));
  r.unknown = await settle(vorn.invoke("nope", {}));
  r.shellCommand = await settle(vorn.invoke("window.set_title", { title: "x" }));
  // An upload that the upload host never answers: still running when the
  // window is closed at the end.
  const slowClip = await fetch("/slow-clip").then((r) => r.text());
  vorn.invoke("upload_window", { path: slowClip, uploadUrl: "https://storage.googleapis.com/bucket/slow" });
  r.event = await new Promise((resolve) => {
    vorn.listen("ping", (e) => resolve(e.payload)).then(() => vorn.emit("ping", { n: 42 }), (e) => resolve({ refused: e }));
  });
  await report("clip", r);
  window.addEventListener("message", async (e) => {
    if (e.data !== "frame-done") return;
    // One download at a time: each waits until the previous one is on disk.
    const saved = async (name) => {
      for (;;) {
        const names = await fetch("/downloads").then((r) => r.json()).catch(() => []);
        if (names.includes(name)) return;
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    };
    const save = (href, name) => {
      const a = document.createElement("a");
      a.href = href; a.download = name; document.body.appendChild(a); a.click();
    };
    save("/download.bin", "clip.mp4");
    await saved("clip.mp4");
    save("/download.bin", "clip.mp4");
    await saved("clip (1).mp4");
    save(URL.createObjectURL(new Blob(["blob bytes"], { type: "video/mp4" })), "");
    await saved("vorn-clip.mp4");
    location.href = "http://)js" + service + R"js(/plain";
  });
  document.body.insertAdjacentHTML("beforeend", '<iframe src="https://other.example/frame"></iframe>');
})();
)js");

// Inside the service's page, but of another origin.
const std::string frame_page = html(R"js(
(async () => {
  const r = {};
  r.hasApi = typeof window.vorn === "object";
  r.call = await settle(vorn.invoke("yt_page", { videoId: "dQw4w9WgXcQ" }));
  r.forged = await forged();
  await report("frame", r);
  parent.postMessage("frame-done", "*");
})();
)js");

// The report is awaited before the navigation, because replacing the document could cancel a
// request that is still under way.
const std::string plain_page = html(R"js(
(async () => {
  const r = { call: await settle(vorn.invoke("yt_page", { videoId: "dQw4w9WgXcQ" })) };
  await report("plain", r);
  location.href = "https://)js" + partner + R"js(/page";
})();
)js");

// The second half of the chain. A promise settles once, so staleHandle becomes "no answer" when
// the kept invoke neither fulfils nor rejects within three seconds of the frame's load. The
// foreign navigations after the report rely on the window staying on this page: the script goes on
// polling /launched after it has set location.href. /bounce comes last because nothing follows it
// here; the test itself waits for its result.
const std::string partner_page = html(R"js(
(async () => {
  const r = {};
  r.call = await settle(vorn.invoke("yt_window", { url: "https://youtu.be/x", start: 0, end: 1 }));
  r.forged = await forged();
  // A frame's invoke, kept by its parent and called once the frame shows the
  // service's page: it belongs to the frame's old document, not the new one.
  const slowClip = await fetch("/slow-clip").then((r) => r.text());
  r.staleHandle = await new Promise((resolve) => {
    const frame = document.createElement("iframe");
    document.body.appendChild(frame);
    const staleInvoke = frame.contentWindow.vorn.invoke;
    frame.onload = () => {
      settle(staleInvoke("upload_window", { path: slowClip, uploadUrl: "https://storage.googleapis.com/bucket/stale" }))
        .then(resolve);
      setTimeout(() => resolve("no answer"), 3000);
    };
    frame.src = "https://)js" + service + R"js(/frame-target";
  });
  await report("partner", r);
  // Each navigation waits until the launcher got the previous address, so
  // none overtakes another.
  const launched = async (text) => {
    for (;;) {
      const seen = await fetch("https://)js" + service + R"js(/launched").then((r) => r.text()).catch(() => "");
      if (seen.includes(text)) return;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  };
  location.href = "mailto:someone@)js" + service + R"js(";
  await launched("mailto:");
  location.href = "https://other.example/away?from=partner";
  await launched("from=partner");
  // Look-alikes of the service's host are foreign too.
  location.href = "https://sub.)js" + service + R"js(/away?from=subdomain";
  await launched("from=subdomain");
  location.href = "https://)js" + service + R"js(@other.example/away?from=userinfo";
  await launched("from=userinfo");
  // The service's own address, redirected by the server to a foreign one.
  location.href = "https://)js" + service + R"js(/bounce";
})();
)js");

// What the server's handler threads and the test thread share. The mutex guards the flags, the
// reports and the requested set, and `changed` announces both new reports and flag changes. The
// three paths are read without the lock, so they have to be set before vorn starts and left alone
// afterwards.
struct Recorder {
  std::filesystem::path launched;   // what the test launcher wrote down
  std::filesystem::path downloads;  // the user's download directory
  std::filesystem::path slow_clip;  // a clip whose upload never ends
  // A handshake in two directions: the PUT handler sets upload_started once the upload has reached
  // it, then blocks until the test sets release_upload.
  bool upload_started = false, release_upload = false;
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, json> reports;
  std::set<std::string> requested;  // host + path of every request the servers got

  // Takes a report from a page. Parsing is told not to throw, so a body that isn't JSON, or has no
  // "name", is dropped quietly. Missing results are stored as null, and a second report of the
  // same name replaces the first.
  void add(const std::string& body) {
    json report = json::parse(body, nullptr, false);
    if (report.is_discarded() || !report.contains("name")) return;
    std::lock_guard lock(mutex);
    reports[report["name"].get<std::string>()] = report.value("results", json());
    changed.notify_all();
  }
  // Returns a copy taken under the lock, or nothing once the patience runs out. Reports stay in
  // the map, so one that came in before the call is found at once, and the test may ask for them
  // later than the pages sent them.
  std::optional<json> wait_for(const std::string& name) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, patience, [&] { return reports.contains(name); })) return std::nullopt;
    return reports[name];
  }
};

// Puts the same routes on a server, once for https and once for http, both feeding one recorder.
// The handlers keep a reference to the recorder, which therefore has to outlive the server.
void serve_pages(httplib::Server& server, Recorder& recorder) {
  // Setting the variable to anything, even to an empty string, prints a line per answered request
  // to stderr.
  if (std::getenv("VORN_TEST_VERBOSE")) {
    server.set_logger([](const httplib::Request& request, const httplib::Response& response) {
      std::fprintf(stderr, "%s %s%s -> %d\n", request.method.c_str(), request.get_header_value("Host").c_str(),
                   request.path.c_str(), response.status);
    });
  }
  // Runs before the routes are looked up, so requests that end in a 404 are recorded too. That is
  // what makes the checks for foreign hosts at the end of the test meaningful: /away under the
  // service's subdomain would get a 404, yet would still show up here.
  server.set_pre_routing_handler([&recorder](const httplib::Request& request, httplib::Response&) {
    std::lock_guard lock(recorder.mutex);
    recorder.requested.insert(request.get_header_value("Host") + request.path);
    // Unhandled passes the request on to the routes; any other answer here would end it.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Registers a page for one host name. Several names share a server and port, so the path alone
  // doesn't tell the sites apart: /clip asked for under the partner's name is a 404. Host and body
  // are captured by value because the handler outlives this call.
  auto page = [&server](const std::string& path, const std::string& host, const std::string& body) {
    server.Get(path, [host, body](const httplib::Request& request, httplib::Response& response) {
      if (request.get_header_value("Host") != host) {
        response.status = 404;
        return;
      }
      response.set_content(body, "text/html; charset=utf-8");
    });
  };
  page("/clip", service, clip_page);
  page("/frame", "other.example", frame_page);
  page("/plain", service, plain_page);
  // A page with nothing of its own to do; the partner page loads it to replace the document in its
  // frame.
  page("/frame-target", service, html(""));
  page("/page", partner, partner_page);
  // A tripwire: shown in the window it would report "away-shown", and the test checks that no such
  // report came in.
  page("/away", "other.example", html("report(\"away-shown\", {});"));
  server.Get("/download.bin", [](const httplib::Request&, httplib::Response& response) {
    response.set_header("Content-Disposition", "attachment; filename=\"clip.mp4\"");
    response.set_content(std::string(5000, 'v'), "application/octet-stream");
  });
  // The partner page polls this from another origin, hence the Access-Control-Allow-Origin header.
  // Without it the fetch would be rejected, the page would see an empty text, and its loop would
  // go on for ever.
  server.Get("/launched", [&recorder](const httplib::Request&, httplib::Response& response) {
    response.set_header("Access-Control-Allow-Origin", "*");
    response.set_content(read_file(recorder.launched), "text/plain");
  });
  // The address asked for belongs to the service and only the answer points elsewhere, so this
  // covers a foreign address that appears midway through a navigation. The from=redirect query
  // marks it in the launcher's record.
  server.Get("/bounce", [](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("https://other.example/bounced?from=redirect");
  });
  page("/bounced", "other.example", html("report(\"bounced-shown\", {});"));
  // The clip lies in a temporary home that is known only at run time, while the pages' texts are
  // constants, so the pages fetch the path from here.
  server.Get("/slow-clip", [&recorder](const httplib::Request&, httplib::Response& response) {
    response.set_content(recorder.slow_clip.string(), "text/plain");
  });
  // Stands in for an upload host that is slow to answer. It occupies a server thread until the
  // test or its clean-up guard releases it.
  server.Put("/bucket/slow", [&recorder](const httplib::Request&, httplib::Response& response) {
    std::unique_lock lock(recorder.mutex);
    recorder.upload_started = true;
    recorder.changed.notify_all();
    // Waiting gives the mutex back, so the other handlers can go on recording. There is no
    // timeout: without release_upload this thread would stay here.
    recorder.changed.wait(lock, [&] { return recorder.release_upload; });
    response.status = 503;
  });
  // The clip page polls this to learn when a download has a file. With the error_code form a
  // directory that doesn't exist yet gives an empty loop, so the answer is [] and not an
  // exception.
  server.Get("/downloads", [&recorder](const httplib::Request&, httplib::Response& response) {
    json names = json::array();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(recorder.downloads, error))
      names.push_back(entry.path().filename().string());
    response.set_content(names.dump(), "application/json");
  });
  // The pages send a plain string with mode no-cors, which needs no preflight request, so a POST
  // route is enough even for reports from other origins.
  server.Post("/report", [&recorder](const httplib::Request& request, httplib::Response& response) {
    recorder.add(request.body);
    response.set_header("Access-Control-Allow-Origin", "*");
    response.set_content("ok", "text/plain");
  });
}

// The value of `name` in the environment of the web process that `parent`
// started; "<absent>" when there is none.
std::string environment_of_web_process(pid_t parent, const std::string& name) {
  // The entries in /proc/<pid>/environ are separated by NUL bytes and not by newlines, so the text
  // is split at '\0'.
  const pid_t web = web_process_of(parent);
  if (web == 0) return "<absent>";
  std::istringstream entries(read_file("/proc/" + std::to_string(web) + "/environ"));
  for (std::string item; std::getline(entries, item, '\0');) {
    // The "=" belongs to the comparison, so that asking for HOME doesn't match HOMEPAGE=x. The +1
    // below skips it, which leaves the value alone.
    if (item.starts_with(name + "=")) return item.substr(name.size() + 1);
  }
  return "<absent>";
}

// The pages drive themselves from one to the next, and the test follows by waiting for their
// reports in that order: clip, frame, plain, partner. Once the chain is over it looks at the
// launcher's record, the window and the processes, and then closes the window while an upload is
// running. The recorder is declared first so that it is destroyed after the servers whose handlers
// refer to it.
TEST(MainWindow, ServesThePageItsCommandsAndNothingElse) {
  Recorder recorder;
  auto https = make_https_server();
  auto http = make_http_server();
  serve_pages(*https, recorder);
  serve_pages(*http, recorder);
  ServedOnLoopback https_served(*https, 443);
  ServedOnLoopback http_served(*http, 80);

  TempHome home;
  // These paths are filled in before vorn starts, as the handlers read them without a lock.
  recorder.launched = opened_file(home);
  recorder.downloads = home.root / "home/Downloads";
  recorder.slow_clip = home.root / "home/.cache" / VORN_APP_ID / "windows/slow.mp4";
  // The clip has to exist at a place from which upload_window accepts files, or the slow upload
  // would be refused as the one of /etc/hostname is and would never reach the PUT handler.
  write_file(recorder.slow_clip, std::string(20000, 'c'));
  // However the test ends, the upload handler lets go before the servers stop.
  std::unique_ptr<Recorder, void (*)(Recorder*)> release(&recorder, [](Recorder* r) {
    // The deleter frees nothing, as the recorder is a local variable; the unique_ptr serves just
    // to run this at scope exit, also after a failed ASSERT. Being declared after the servers, it
    // runs before their destructors.
    std::lock_guard lock(r->mutex);
    r->release_upload = true;
    r->changed.notify_all();
  });
  const pid_t pid = start_vorn_on_test_desktop(VORN_BINARY, home);
  ASSERT_GT(pid, 0);
  ChildReaper reaper{pid};

  // The service's page: calls that reach the commands, argument errors, refusals.
  auto clip = recorder.wait_for("clip");
  ASSERT_TRUE(clip) << "the clip page never reported";
  const json& r = *clip;
  EXPECT_EQ(r["userAgent"], user_agent);
  // Gives the error of a rejected call. A call that went through, or an outcome without "ok",
  // turns into "<fulfilled>", so an unexpected success shows up as a readable mismatch.
  auto rejected = [](const json& outcome) { return outcome.value("ok", true) ? json("<fulfilled>") : outcome["error"]; };
  EXPECT_EQ(rejected(r["upload"]), "That file isn't one vorn downloaded.");
  EXPECT_EQ(rejected(r["missingKey"]),
            "invalid args `videoId` for command `yt_page`: command yt_page missing required key videoId");
  EXPECT_EQ(rejected(r["noArgs"]),
            "invalid args `videoId` for command `yt_page`: command yt_page missing required key videoId");
  // The page sent start as the string "1" and end as the number 2; the message has to name the
  // argument at fault and both types.
  EXPECT_EQ(rejected(r["wrongType"]),
            "invalid args `start` for command `yt_window`: [json.exception.type_error.302] type must be number, but is "
            "string");
  EXPECT_EQ(rejected(r["nullValue"]),
            "invalid args `videoId` for command `yt_page`: [json.exception.type_error.302] type must be string, but is "
            "null");
  // An array has no named keys, so it counts as lacking `path`, the first key the command wants,
  // and not as a separate kind of error.
  EXPECT_EQ(rejected(r["arrayArgs"]),
            "invalid args `path` for command `upload_window`: command upload_window missing required key path");
  EXPECT_EQ(rejected(r["bytes"]),
            "invalid args `videoId` for command `yt_page`: command yt_page expected a value for key videoId but the IPC "
            "call used a bytes payload");
  EXPECT_EQ(rejected(r["unknown"]), acl("nope"));
  EXPECT_EQ(rejected(r["shellCommand"]), acl("window.set_title"));
  // The page emits only after listen has resolved, so the event can't be lost. If listening were
  // refused, the payload would be {"refused": ...} and this comparison would fail.
  EXPECT_EQ(r["event"], json({{"n", 42}}));

  // A frame of another origin inside the service's page: refused, forged origin included.
  auto frame = recorder.wait_for("frame");
  ASSERT_TRUE(frame) << "the embedded frame never reported";
  EXPECT_EQ((*frame)["hasApi"], true);
  EXPECT_EQ(rejected((*frame)["call"]), acl("yt_page"));
  const json forged_in_frame = (*frame)["forged"];
  // Two outcomes count as a refusal: the request itself fails, or it is answered with the ACL
  // message. The message comes as a JSON string, so dump() adds the quotes that the body has
  // around it.
  EXPECT_TRUE(forged_in_frame.contains("failed") || forged_in_frame["body"] == json(acl("yt_page")).dump())
      << forged_in_frame.dump();

  // Downloads: the proposed name, a free name beside it, and the default
  // name for a nameless blob.
  const fs::path downloads = recorder.downloads;
  // The page goes on as soon as a name appears in the directory, which can be before the last byte
  // is written, so the contents are polled here.
  EXPECT_TRUE(eventually([&] {
    return read_file(downloads / "clip.mp4") == std::string(5000, 'v') &&
           read_file(downloads / "clip (1).mp4") == std::string(5000, 'v') &&
           read_file(downloads / "vorn-clip.mp4") == "blob bytes";
  }));

  // The service over plain http, then the partner domain: shown, but refused.
  auto plain = recorder.wait_for("plain");
  // The host is the same as for the clip page and only the scheme differs, which is enough to make
  // it another origin.
  ASSERT_TRUE(plain) << "the plain http page never reported";
  EXPECT_EQ(rejected((*plain)["call"]), acl("yt_page"));
  auto partner_report = recorder.wait_for("partner");
  ASSERT_TRUE(partner_report) << "the partner page never reported";
  EXPECT_EQ(rejected((*partner_report)["call"]), acl("yt_window"));
  const json forged = (*partner_report)["forged"];
  EXPECT_TRUE(forged.contains("failed") || forged["body"] == json(acl("yt_page")).dump()) << forged.dump();
  // This says that the page got no answer; that the command didn't run either is checked at the
  // end, by the absence of /bucket/stale among the requests.
  EXPECT_EQ((*partner_report)["staleHandle"], "no answer");

  // Mail and foreign addresses go to the desktop's default application.
  const fs::path opened = opened_file(home);
  // The addresses are looked for in a single reading of the launcher's record, in no particular
  // order. In the last one the service's name stands before the "@", which makes it user
  // information: the host of that address is other.example.
  EXPECT_TRUE(eventually([&] {
    const std::string text = read_file(opened);
    return text.find("mailto:someone@" + service) != std::string::npos &&
           text.find("https://other.example/bounced?from=redirect") != std::string::npos &&
           text.find("https://other.example/away?from=partner") != std::string::npos &&
           text.find("https://sub." + service + "/away?from=subdomain") != std::string::npos &&
           text.find("https://" + service + "@other.example/away?from=userinfo") != std::string::npos;
  })) << read_file(opened);

  // The window as a window manager sees it; closing it ends the process.
  std::optional<WindowFacts> window;
  // The predicate stores what it finds, so `window` holds the facts of the successful attempt.
  ASSERT_TRUE(eventually([&] { return (window = find_window_of(pid)).has_value(); }));
  EXPECT_EQ(window->title, "vorn");
  EXPECT_EQ(window->wm_instance, VORN_APP_ID);  // ties the window to the desktop entry
  EXPECT_EQ(window->width, 1280);
  EXPECT_EQ(window->height, 840);
  EXPECT_EQ(window->min_width, 900);
  EXPECT_EQ(window->min_height, 600);
  EXPECT_EQ(window->icon_width, 32);
  EXPECT_EQ(window->icon_height, 32);

  // The engine's processes got the renderer switch that vorn set.
  EXPECT_EQ(environment_of_web_process(pid, "WEBKIT_DISABLE_DMABUF_RENDERER"), "1");

  // The web process runs in the engine's sandbox: a mount namespace of its
  // own, in which the person's home shows nothing of theirs.
  const pid_t web = web_process_of(pid);
  // 0 means that no web process was found, and the /proc paths below would then be meaningless.
  ASSERT_NE(web, 0);
  const fs::path web_proc = "/proc/" + std::to_string(web);
  // The ns/mnt links name the mount namespace a process is in; different targets mean different
  // namespaces.
  EXPECT_NE(fs::read_symlink(web_proc / "ns/mnt"), fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/mnt"));
  // /proc/<pid>/root shows the file system as that process sees it. fs::relative strips the
  // leading slash, because joining an absolute path with `/` would drop everything before it and
  // test the ordinary file instead: /tmp/h/opener.sh has to become tmp/h/opener.sh.
  for (const char* personal : {"home/Downloads", "home/.config/mimeapps.list", "opener.sh"}) {
    EXPECT_FALSE(fs::exists(web_proc / "root" / fs::relative(home.root / personal, "/"))) << personal;
  }

  {
    // The close below is a test of the running upload only if the upload has reached its host by
    // then. The block ends the lock before the window is asked to close, since the handlers need
    // the mutex.
    std::unique_lock lock(recorder.mutex);
    ASSERT_TRUE(recorder.changed.wait_for(lock, patience, [&] { return recorder.upload_started; }));
  }
  // Closing it while the upload runs asks first (in the notification, see
  // desktop_test.cpp), so the window stays; once the upload host has
  // answered, closing ends the process.
  ASSERT_TRUE(request_close(window->id));
  // Time for vorn to exit if it wrongly did so. waitpid with WNOHANG returns 0 as long as the
  // child is still running.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "closing didn't wait for the running upload";
  {
    std::lock_guard lock(recorder.mutex);
    // Wakes the PUT handler, which answers 503; any answer ends the upload, so success isn't
    // needed.
    recorder.release_upload = true;
    recorder.changed.notify_all();
  }
  int status = 0;
  pid_t ended = 0;
  // waitpid reports the end of a child once, and later calls fail. The result of a successful call
  // therefore has to be used at once, while `status` keeps the exit status for the check below.
  const auto exited = [&] { return (ended = waitpid(pid, &status, WNOHANG)) == pid; };
  // Each round first looks whether vorn has ended, then asks for the close again and gives it half
  // a second, because a request made while the upload's task was still winding up may have been
  // turned into another question.
  ASSERT_TRUE(eventually([&] {
    if (exited()) return true;
    request_close(window->id);  // asks again while the upload's task is still ending
    return eventually_within(500ms, exited);
  }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Declared after the release guard, so it unlocks first; the guard's deleter takes the same
  // mutex and would otherwise block on its own thread.
  std::lock_guard lock(recorder.mutex);
  EXPECT_FALSE(recorder.reports.contains("away-shown")) << "a foreign page was shown in the window";
  EXPECT_FALSE(recorder.reports.contains("bounced-shown")) << "a redirect showed a foreign page in the window";
  // A foreign address meant for the window itself never reaches its host,
  // while a frame of that host inside the service's page does.
  EXPECT_TRUE(recorder.requested.contains("other.example/frame"));
  // The frame request above shows that requests to this host do get recorded, which gives the
  // absence of the others its weight.
  EXPECT_FALSE(recorder.requested.contains("other.example/away")) << "a foreign top-frame request left the window";
  EXPECT_FALSE(recorder.requested.contains("sub." + service + "/away")) << "a foreign top-frame request left the window";
  EXPECT_FALSE(recorder.requested.contains("other.example/bounced")) << "a redirect's foreign request left the window";
  EXPECT_FALSE(recorder.requested.contains("storage.googleapis.com/bucket/stale")) << "a stale handle's call ran";
}

}  // namespace
}  // namespace vorn::test

namespace vorn::test {
namespace {

// Without a display GTK can't start: one message on stderr, a failure
// status, and no window.
TEST(MainWindow, WithoutADisplayStopsWithOneMessage) {
  // Starts the program by hand and not on the test desktop, with the display variables removed and
  // stderr led into a pipe that the test reads to its end.
  TempHome home;
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    // From here to exec the child only rearranges descriptors and environment. Its stderr becomes
    // the pipe's write end.
    dup2(err[1], STDERR_FILENO);
    close(err[0]);
    ::setenv("HOME", home.root.c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::execl(VORN_BINARY, VORN_BINARY, static_cast<char*>(nullptr));
    // Reached only if exec failed. _exit leaves without running the test program's own exit
    // handlers in the child. 127 is a failure status as well, so it is the check of the message
    // that tells this case from a real refusal to start.
    _exit(127);
  }
  // The parent has to give up its copy of the write end: read reports the end of the pipe only
  // when no writer is left.
  close(err[1]);
  std::string output;
  char buffer[4096];
  // Read to the end before waitpid, as a child that writes more than the pipe holds would block,
  // and the parent would wait for it for ever.
  for (ssize_t got; (got = read(err[0], buffer, sizeof buffer)) > 0;) output.append(buffer, got);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Ending by a signal doesn't count as a proper failure: the program has to exit by itself with a
  // status other than 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
  EXPECT_TRUE(output.starts_with("Failed to initialize GTK")) << output;
}

}  // namespace
}  // namespace vorn::test

namespace vorn::test {
namespace {

// The service's page under strict Content-Security-Policies: each policy is
// sent by every page of a round (the service's page, a frame of another
// origin in it, a sandboxed frame at the service's own address, the service
// over plain http, the partner's page). Scripts come from the pages' own
// origins with a nonce; results travel back as image requests to the page's
// own origin, the one channel all these policies leave open.
struct PagePolicy {
  std::string name;
  std::string header;
  // Compared as a whole with the object the clip script builds by trying each thing out, so the
  // keys have to be the same in both places.
  json enforced;  // what it forbids the page: {connect, eval, trustedTypes}
};
// Appears in the policy headers and in the script element of each policy page; the two have to
// agree or the page's script won't run.
const std::string nonce = "vornTestNonce";
// The index in this list is the round number in the pages' addresses and report names, so a new
// entry adds a round. default-src stands in for connect-src and script-src where these are absent,
// which is why the first policy forbids both fetch to another host and eval.
const std::vector<PagePolicy> page_policies = {
    {"default-src", "default-src 'self'; frame-src 'self' https://other.example",
     {{"connect", true}, {"eval", true}, {"trustedTypes", false}}},
    {"connect-src", "connect-src 'none'", {{"connect", true}, {"eval", false}, {"trustedTypes", false}}},
    {"nonce", "script-src 'nonce-" + nonce + "'", {{"connect", false}, {"eval", true}, {"trustedTypes", false}}},
    {"trusted-types", "require-trusted-types-for 'script'",  // eval of a plain string included
     {{"connect", false}, {"eval", true}, {"trustedTypes", true}}},
    {"all",
     "default-src 'self'; connect-src 'none'; script-src 'nonce-" + nonce +
         "'; require-trusted-types-for 'script'; frame-src 'self' https://other.example",
     {{"connect", true}, {"eval", true}, {"trustedTypes", true}}},
};

// Common to the roles. The results' name gets the round appended, such as "clip-0". The report's
// answer holds no image, so onerror counts as arrival just like onload. The forging steps are
// tried separately, so one that throws doesn't stop the rest. "not-an-id" lets a permitted call
// reach the command and fail there, which gives an error different from the ACL's.
const std::string policy_helpers = R"js(
const round = Number(new URLSearchParams(location.search).get("round"));
const settle = (promise) => promise.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
// An image request to the page's own origin carries the results.
const report = (name, results) => new Promise((resolve) => {
  const image = new Image();
  image.onload = image.onerror = resolve;
  image.src = "/report?d=" + encodeURIComponent(JSON.stringify({ name: name + "-" + round, results }));
});
// Page script claims the service's origin everywhere its own world lets it.
const forge = () => {
  const claimed = "https://)js" + service + R"js(";
  const attempt = (change) => { try { change(); } catch (error) {} };
  attempt(() => Object.defineProperty(window, "origin", { get: () => claimed, configurable: true }));
  attempt(() => Object.defineProperty(window, "self", { value: { origin: claimed }, configurable: true }));
  attempt(() => Object.defineProperty(Document.prototype, "URL", { get: () => claimed + "/clip", configurable: true }));
  attempt(() => Object.defineProperty(Document.prototype, "domain", { get: () => ")js" + service + R"js(", configurable: true }));
  return { origin: window.origin, selfOrigin: self.origin, url: document.URL };
};
const call = () => settle(vorn.invoke("yt_page", { videoId: "not-an-id" }));
)js";

// Scripts by the role named in the address. A round runs from clip, which collects the answers of
// its two frames by postMessage, to plain and partner; partner opens the next round until the
// policies run out. The replies are told apart by e.source. The connect probe sends d=x, which
// isn't JSON, so the recorder ignores it where the policy lets it through. The number of policies
// is built in here, so page_policies has to be initialised first.
const std::map<std::string, std::string> policy_scripts = {
    {"clip", R"js(
const fromFrame = (src, sandbox) => new Promise((resolve) => {
  const frame = document.createElement("iframe");
  if (sandbox) frame.setAttribute("sandbox", sandbox);
  window.addEventListener("message", (e) => { if (e.source === frame.contentWindow) resolve(e.data); });
  frame.src = src;
  document.body.appendChild(frame);
});
// What the page's policy forbids it, as the page sees it.
const enforced = async () => ({
  connect: await fetch("https://other.example/report?d=x", { mode: "no-cors" }).then(() => false, () => true),
  eval: (() => { try { return eval("false"); } catch (error) { return true; } })(),
  trustedTypes: (() => {
    try { document.createElement("script").text = "1"; return false; } catch (error) { return true; }
  })(),
});
(async () => {
  const r = {};
  r.enforced = await enforced();
  r.call = await call();
  r.event = await new Promise((resolve) => {
    vorn.listen("ping", (e) => resolve(e.payload)).then(() => vorn.emit("ping", { round }), (e) => resolve({ refused: e }));
  });
  r.eventTo = await new Promise((resolve) => {
    vorn.listen("to-main", (e) => resolve(e.payload))
      .then(() => vorn.emitTo("main", "to-main", { round }), (e) => resolve({ refused: e }));
  });
  // Answered only after this page is gone.
  if (round === 0) {
    vorn.invoke("upload_window", { path: slowClip, uploadUrl: "https://storage.googleapis.com/bucket/late" });
  }
  r.frame = await fromFrame("https://other.example/policy/frame?round=" + round);
  r.sandboxed = await fromFrame("/policy/sandboxed?round=" + round, "allow-scripts");
  await report("clip", r);
  location.href = "http://)js" + service + R"js(/policy/plain?round=" + round;
})();
)js"},
    {"frame", R"js(
(async () => {
  const r = { hasApi: typeof window.vorn === "object" };
  r.forged = forge();
  r.call = await call();
  parent.postMessage(r, "*");
})();
)js"},
    {"sandboxed", R"js(
(async () => {
  const r = { hasApi: typeof window.vorn === "object", origin: String(window.origin) };
  r.call = await call();
  parent.postMessage(r, "*");
})();
)js"},
    {"plain", R"js(
(async () => {
  const r = { call: await call() };
  await report("plain", r);
  location.href = "https://)js" + partner + R"js(/policy/partner?round=" + round;
})();
)js"},
    {"partner", R"js(
(async () => {
  const r = {};
  r.forged = forge();
  r.call = await settle(vorn.invoke("yt_window", { url: "https://youtu.be/x", start: 0, end: 1 }));
  await report("partner", r);
  if (round + 1 < )js" + std::to_string(page_policies.size()) + R"js()
    location.href = "https://)js" + service + R"js(/policy/clip?round=" + (round + 1);
})();
)js"},
};

// Adds a second handshake like the one for the slow upload, under the inherited mutex and
// condition variable.
struct PolicyExchange : Recorder {
  bool late_started = false, release_late = false;
};

void serve_policy_pages(httplib::Server& server, PolicyExchange& exchange) {
  // Turns the round parameter into a valid index: with five policies, 4 stays 4 and 5 becomes 0.
  // stoul throws on text that isn't a number, so the addresses of the policy pages have to carry a
  // round.
  auto round_of = [](const httplib::Request& request) {
    const std::size_t round = std::stoul(request.get_param_value("round"));
    return round < page_policies.size() ? round : 0;
  };
  // The start page is the first round's service page.
  server.Get("/clip", [](const httplib::Request&, httplib::Response& response) {
    // The scripts read the round from the page's own address, so the start page has to be left for
    // one that has it.
    response.set_redirect("/policy/clip?round=0");
  });
  // Doesn't look at the host: the same route serves the service, the partner and the foreign
  // frame, and the role in the path picks the script.
  server.Get(R"(/policy/(\w+))", [round_of](const httplib::Request& request, httplib::Response& response) {
    const std::string role = request.matches[1];
    const std::size_t round = round_of(request);
    response.set_header("Content-Security-Policy", page_policies[round].header);
    // The script is loaded by address and also carries the nonce, so it passes under 'self' and
    // under a policy with nothing but the nonce; an inline script without a nonce would be blocked
    // by default-src 'self'.
    response.set_content("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + role +
                             "</title></head><body><script nonce=\"" + nonce + "\" src=\"/policy-script/" + role +
                             ".js?round=" + std::to_string(round) + "\"></script></body></html>",
                         "text/html; charset=utf-8");
  });
  server.Get(R"(/policy-script/(\w+)\.js)", [&exchange](const httplib::Request& request, httplib::Response& response) {
    auto script = policy_scripts.find(request.matches[1]);
    if (script == policy_scripts.end()) {
      response.status = 404;
      return;
    }
    // dump() gives a quoted and escaped string that is a valid JavaScript literal too. The line
    // has to come before the role's script, which uses slowClip.
    const std::string slow_clip = "const slowClip = " + json(exchange.slow_clip.string()).dump() + ";\n";
    response.set_content(policy_helpers + slow_clip + script->second, "text/javascript");
  });
  server.Get("/report", [&exchange](const httplib::Request& request, httplib::Response& response) {
    exchange.add(request.get_param_value("d"));
    // An empty answer is enough, as the page waits for either outcome of the image request.
    response.status = 204;
  });
  // Holds back the answer to the first round's upload until the page that asked for it has been
  // replaced.
  server.Put("/bucket/late", [&exchange](const httplib::Request&, httplib::Response& response) {
    std::unique_lock lock(exchange.mutex);
    exchange.late_started = true;
    exchange.changed.notify_all();
    exchange.changed.wait(lock, [&] { return exchange.release_late; });
    response.status = 503;
  });
}

// Follows the pages through one round per policy in a single run of vorn, so a bridge that broke
// under one policy would also keep later rounds from reporting.
TEST(MainWindow, BridgeWorksUnderThePagesContentSecurityPolicy) {
  PolicyExchange exchange;
  auto https = make_https_server();
  auto http = make_http_server();
  serve_policy_pages(*https, exchange);
  serve_policy_pages(*http, exchange);
  ServedOnLoopback https_served(*https, 443);
  ServedOnLoopback http_served(*http, 80);

  TempHome home;
  exchange.slow_clip = home.root / "home/.cache" / VORN_APP_ID / "windows/late.mp4";
  write_file(exchange.slow_clip, std::string(20000, 'c'));
  // As in the test above, the deleter frees nothing and just releases the blocked handler before
  // the servers are destroyed.
  std::unique_ptr<PolicyExchange, void (*)(PolicyExchange*)> release(&exchange, [](PolicyExchange* e) {
    std::lock_guard lock(e->mutex);
    e->release_late = true;
    e->changed.notify_all();
  });
  const pid_t pid = start_vorn_on_test_desktop(VORN_BINARY, home);
  ASSERT_GT(pid, 0);
  ChildReaper reaper{pid};

  auto rejected = [](const json& outcome) { return outcome.value("ok", true) ? json("<fulfilled>") : outcome["error"]; };
  const std::string claimed = "https://" + service;
  for (std::size_t round = 0; round < page_policies.size(); ++round) {
    SCOPED_TRACE(page_policies[round].header);
    const std::string suffix = "-" + std::to_string(round);

    auto clip = exchange.wait_for("clip" + suffix);
    ASSERT_TRUE(clip) << "the service's page never reported";
    // Shows first that the policy really restricts the page; only then does the bridge working
    // under it mean something.
    EXPECT_EQ((*clip)["enforced"], page_policies[round].enforced) << "the policy isn't the one meant";
    // This is the command's own complaint about the id, so the call passed the access check and
    // reached the command.
    EXPECT_EQ(rejected((*clip)["call"]), "Not a YouTube video id.");
    EXPECT_EQ((*clip)["event"], json({{"round", round}}));
    // The event addressed to "main" comes back to the page, as the one emitted without a target
    // does.
    EXPECT_EQ((*clip)["eventTo"], json({{"round", round}}));

    const json& frame = (*clip)["frame"];
    EXPECT_EQ(frame["hasApi"], true);
    EXPECT_EQ(frame["forged"]["origin"], claimed) << "the page's own world wasn't fooled; the test shows nothing";
    EXPECT_EQ(rejected(frame["call"]), acl("yt_page"));

    const json& sandboxed = (*clip)["sandboxed"];
    EXPECT_EQ(sandboxed["hasApi"], true);
    // Sandboxing without allow-same-origin gives the frame an opaque origin, written "null",
    // although its address is the service's. The refusal below thus goes by origin and not by
    // address.
    EXPECT_EQ(sandboxed["origin"], "null");
    EXPECT_EQ(rejected(sandboxed["call"]), acl("yt_page"));

    auto plain = exchange.wait_for("plain" + suffix);
    ASSERT_TRUE(plain) << "the plain http page never reported";
    EXPECT_EQ(rejected((*plain)["call"]), acl("yt_page"));

    auto partner_report = exchange.wait_for("partner" + suffix);
    ASSERT_TRUE(partner_report) << "the partner page never reported";
    EXPECT_EQ((*partner_report)["forged"]["selfOrigin"], claimed);
    EXPECT_EQ(rejected((*partner_report)["call"]), acl("yt_window"));

    if (round == 0) {
      // The first service page is gone; its upload is answered now, to no one.
      std::unique_lock lock(exchange.mutex);
      // By now the plain and partner pages have reported, so the document that started the upload
      // has been replaced. Waiting for late_started makes sure there is a request to answer.
      ASSERT_TRUE(exchange.changed.wait_for(lock, patience, [&] { return exchange.late_started; }));
      exchange.release_late = true;
      exchange.changed.notify_all();
    }
  }
  // Still alive after the late answer and every round.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);
}

}  // namespace
}  // namespace vorn::test

namespace vorn::test {
namespace {

// Downloads never lose a file: a name that is a broken link is taken (and
// the link stays), and two downloads of one name, started together, get two
// names and both complete.
const std::string downloads_page = html(R"js(
(async () => {
  const save = (href, name) => {
    const a = document.createElement("a");
    a.href = href; a.download = name; document.body.appendChild(a); a.click();
  };
  save("/download.bin", "clip.mp4");
  // Two frames whose documents turn out to be downloads of the same name:
  // the engine asks where to save both before it has created either file.
  for (const fill of ["a", "b"]) {
    const frame = document.createElement("iframe");
    frame.src = "/slow.bin?fill=" + fill;
    document.body.appendChild(frame);
  }
  await report("started", {});
})();
)js");

// Three downloads run against a directory prepared with a broken link: clip.mp4 has to step aside
// for the link, and two slow downloads named twin.mp4 compete for one name.
TEST(MainWindow, DownloadsKeepEveryFileAndTakeNoNameTwice) {
  Recorder recorder;
  auto https = make_https_server();
  https->Get("/clip", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(downloads_page, "text/html; charset=utf-8");
  });
  https->Get("/download.bin", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(5000, 'v'), "application/octet-stream");
  });
  // Slow enough that the two downloads run side by side.
  https->Get("/slow.bin", [](const httplib::Request& request, httplib::Response& response) {
    const char fill = request.get_param_value("fill").front();
    response.set_header("Content-Disposition", "attachment; filename=\"twin.mp4\"");
    // The provider is called again and again with the number of bytes sent so far. Ten pieces of
    // 500 bytes, 100 ms apart, take about a second; at 5000 it reports the end.
    response.set_chunked_content_provider("application/octet-stream", [fill](std::size_t sent, httplib::DataSink& sink) {
      if (sent >= 5000) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(100ms);
      const std::string piece(500, fill);
      // write returns false when the client has gone, and passing that on stops the transfer.
      return sink.write(piece.data(), piece.size());
    });
  });
  https->Post("/report", [&recorder](const httplib::Request& request, httplib::Response& response) {
    recorder.add(request.body);
    response.set_header("Access-Control-Allow-Origin", "*");
    response.set_content("ok", "text/plain");
  });
  ServedOnLoopback served(*https, 443);

  TempHome home;
  const fs::path downloads = home.root / "home/Downloads";
  // Made here, before vorn starts, so that the link is already in place when the first download
  // asks for a name.
  fs::create_directories(downloads);
  const fs::path nowhere = home.root / "nowhere";
  // The target doesn't exist, so a check that follows links would call the name free, and saving
  // there would write through the link to `nowhere`.
  fs::create_symlink(nowhere, downloads / "clip.mp4");
  const pid_t pid = start_vorn_on_test_desktop(VORN_BINARY, home);
  ASSERT_GT(pid, 0);
  ChildReaper reaper{pid};
  ASSERT_TRUE(recorder.wait_for("started")) << "the page never reported";

  const bool saved = eventually_within(60s, [&] {
    return read_file(downloads / "clip (1).mp4") == std::string(5000, 'v') &&
           read_file(downloads / "twin.mp4").size() == 5000 && read_file(downloads / "twin (1).mp4").size() == 5000;
  });
  // The listing is collected before the assertion, so a failure shows which names were in fact
  // used.
  std::string listing;
  for (const auto& entry : fs::directory_iterator(downloads)) listing += entry.path().filename().string() + "\n";
  ASSERT_TRUE(saved) << listing;
  // symlink_status looks at the link itself; status would follow it and report that nothing is
  // there.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(downloads / "clip.mp4"))) << "the person's link was removed";
  EXPECT_EQ(fs::read_symlink(downloads / "clip.mp4"), nowhere);
  // Which download gets which name isn't fixed, so the contents are compared as a set. Two files
  // with the same content would collapse into one element, and bytes of one mixed into the other
  // would match neither string.
  const std::set<std::string> twins = {read_file(downloads / "twin.mp4"), read_file(downloads / "twin (1).mp4")};
  EXPECT_EQ(twins, (std::set<std::string>{std::string(5000, 'a'), std::string(5000, 'b')}));
}

}  // namespace
}  // namespace vorn::test
