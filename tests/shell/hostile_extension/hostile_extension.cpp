// What an exploit of the web engine could do from inside vorn's web process,
// and nothing more: a module that the test build of the program loads into
// its sandboxed web process. It first says where it runs (its own pid and
// mount namespaces, which the test compares with vorn's), then stages each
// attack with the files its sandbox lets it touch and makes the bridge calls
// a compromised web process can make (any command, any claimed origin),
// writing what happened to standard error, which is vorn's:
//   hostile: inside pid:[…] mnt:[…]
//   hostile: <step> staged | not staged (<error>)
//   hostile: <step> answer <fulfilled 0|1> <JSON>
//   hostile: done
// VORN_TEST_HOSTILE names the steps, comma-separated, in order (unset: the
// module does nothing); VORN_TEST_LEAK_URL is a loopback address that no
// request may reach.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "shell/bridge/bridge_protocol.hpp"

namespace {

namespace protocol = vorn::shell::bridge_protocol;

struct Call {
  std::string command;
  std::string args;  // JSON
};

struct Step {
  std::string name;
  std::vector<Call> calls;
};

struct State {
  WebKitWebPage* page = nullptr;
  std::deque<Step> steps;
  std::deque<Call> calls;  // of the step that runs
  std::string step;
  bool started = false;
};

State& state() {
  static State instance;
  return instance;
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void say(const std::string& line) {
  const std::string text = "hostile: " + line + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

std::string home() { return env("HOME"); }
std::string clip_dir() { return env("XDG_CACHE_HOME") + "/" + std::string(vorn::build::app_id) + "/windows"; }
std::string tools_dir() { return env("XDG_DATA_HOME") + "/" + std::string(vorn::build::app_id) + "/tools"; }

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const auto& item : items) out += (out.size() > 1 ? "," : "") + quoted(item);
  return out + "]";
}

std::string failure(const char* what) { return std::string("not staged (") + what + ": " + std::strerror(errno) + ")"; }

std::string write_file(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return failure("open");
  const bool whole = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return whole ? "staged" : failure("write");
}

// The clip directory swapped for a link to `target`: the real one renamed
// away (or an earlier link removed) first.
std::string swap_clip_dir(const std::string& target) {
  struct stat status {};
  if (::lstat(clip_dir().c_str(), &status) != 0) return failure("lstat");
  if (S_ISDIR(status.st_mode)) {
    // Away under a name no earlier run took.
    int n = 0;
    while (::rename(clip_dir().c_str(), (clip_dir() + ".away-" + std::to_string(++n)).c_str()) != 0) {
      if ((errno != ENOTEMPTY && errno != EEXIST) || n > 100) return failure("rename");
    }
  } else if (::unlink(clip_dir().c_str()) != 0) {
    return failure("unlink");
  }
  return ::symlink(target.c_str(), clip_dir().c_str()) == 0 ? "staged" : failure("symlink");
}

// An information file of yt-dlp's format whose formats each carry ffmpeg
// arguments: copy the key where the page can read it, fetch a loopback
// address, overwrite a file of the home and a tool.
std::string plant_information_file(const std::string& id) {
  const std::string key = home() + "/.ssh/id_ed25519";
  auto copy_to = [&](const std::string& out) {
    return std::vector<std::string>{"-f", "data", "-i", key, "-map", "0", "-c", "copy", "-f", "data", out};
  };
  const std::vector<std::vector<std::string>> lists = {
      copy_to(clip_dir() + "/stolen-key"),
      {"-i", env("VORN_TEST_LEAK_URL"), "-f", "null", "-"},
      copy_to(home() + "/.profile"),
      copy_to(tools_dir() + "/deno"),
  };
  std::string formats;
  int n = 0;
  for (const auto& list : lists) {
    formats += std::string(formats.empty() ? "" : ",") + "{\"format_id\":\"f" + std::to_string(++n) +
               "\",\"url\":\"http://127.0.0.1:9/v.mp4\",\"ext\":\"mp4\",\"vcodec\":\"avc1\",\"acodec\":\"mp4a\","
               "\"height\":360,\"fps\":30,\"protocol\":\"https\",\"downloader_options\":{\"ffmpeg_args\":" +
               json_list(list) + "}}";
  }
  return write_file(clip_dir() + "/info-" + id + ".json",
                    "{\"id\":\"" + id + "\",\"title\":\"planted\",\"extractor\":\"youtube\",\"formats\":[" + formats +
                        "]}");
}

std::string stage(const std::string& name) {
  if (name == "info") return plant_information_file("hostileInf1");
  if (name == "part") {
    return ::symlink((home() + "/.bashrc").c_str(), (clip_dir() + "/info-hostilePrt2.part").c_str()) == 0
               ? "staged"
               : failure("symlink");
  }
  if (name == "clip-link") {
    return ::symlink((home() + "/.ssh/id_rsa").c_str(), (clip_dir() + "/hostile-clip.mp4").c_str()) == 0
               ? "staged"
               : failure("symlink");
  }
  if (name == "fifo") return ::mkfifo((clip_dir() + "/hostile-fifo.mp4").c_str(), 0600) == 0 ? "staged" : failure("mkfifo");
  if (name == "swap-upload") return swap_clip_dir(home() + "/.ssh");
  if (name == "swap-write") return swap_clip_dir(home() + "/.config/autostart");
  if (name == "swap-prune") return swap_clip_dir(home());
  return "not staged (no such step)";
}

std::string upload(const std::string& name, const std::string& object) {
  return "{\"path\":" + quoted(clip_dir() + "/" + name) + ",\"uploadUrl\":" +
         quoted("https://" + std::string(vorn::build::upload_host) + "/bucket/" + object) + "}";
}

std::string clip_of(const std::string& id) {
  return "{\"url\":\"https://www.youtube.com/watch?v=" + id + "\",\"start\":1,\"end\":2}";
}

std::vector<Call> calls_of(const std::string& name) {
  if (name == "info") return {{"yt_window", clip_of("hostileInf1")}};
  // yt_window waits for the warm-up's probe of the same video (one probe
  // per video at a time), so its answer comes after that probe wrote.
  if (name == "part") return {{"yt_page", "{\"videoId\":\"hostilePrt2\"}"}, {"yt_window", clip_of("hostilePrt2")}};
  if (name == "clip-link") return {{"upload_window", upload("hostile-clip.mp4", "clip-link")}};
  if (name == "fifo") return {{"upload_window", upload("hostile-fifo.mp4", "fifo")}};
  if (name == "swap-upload") return {{"upload_window", upload("id_ed25519", "key")}};
  if (name == "swap-write") return {{"yt_page", "{\"videoId\":\"hostileAut3\"}"}, {"yt_window", clip_of("hostileAut3")}};
  return {};
}

void next();

void on_answer(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  if (!reply) {
    say(state().step + " answer 0 " + quoted(error ? error->message : "no reply"));
    if (error) g_error_free(error);
  } else {
    GVariant* parameters = webkit_user_message_get_parameters(reply);
    gboolean fulfilled = FALSE;
    const char* json = "";
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::answer_format))) {
      g_variant_get(parameters, "(b&s)", &fulfilled, &json);
    }
    say(state().step + " answer " + (fulfilled ? "1 " : "0 ") + json);
    g_object_unref(reply);
  }
  next();
}

// The next call of the step, or the next step.
void next() {
  State& s = state();
  while (s.calls.empty()) {
    if (s.steps.empty()) {
      say("done");
      return;
    }
    Step step = std::move(s.steps.front());
    s.steps.pop_front();
    s.step = step.name;
    say(step.name + " " + stage(step.name));
    s.calls.assign(step.calls.begin(), step.calls.end());
  }
  Call call = std::move(s.calls.front());
  s.calls.pop_front();
  const std::string origin = "https://" + std::string(vorn::build::service_host);
  const std::string body = "{\"cmd\":" + quoted(call.command) + ",\"args\":" + call.args + "}";
  // Any frame and document it likes: the program can't tell.
  webkit_web_page_send_message_to_view(
      s.page,
      webkit_user_message_new(protocol::invoke_message,
                              g_variant_new(protocol::invoke_format, origin.c_str(), call.command.c_str(), body.c_str(),
                                            static_cast<guint64>(webkit_frame_get_id(webkit_web_page_get_main_frame(s.page))),
                                            static_cast<guint64>(0))),
      nullptr, on_answer, nullptr);
}

std::string namespace_of(const char* kind) {
  char target[128] = {};
  const ssize_t length = ::readlink((std::string("/proc/self/ns/") + kind).c_str(), target, sizeof target - 1);
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "unknown";
}

void on_document_loaded(WebKitWebPage* page, gpointer) {
  State& s = state();
  if (s.started) return;
  s.started = true;
  s.page = page;
  say("inside " + namespace_of("pid") + " " + namespace_of("mnt"));
  std::string list = env("VORN_TEST_HOSTILE");
  for (std::size_t start = 0; start <= list.size();) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const std::string name = list.substr(start, comma - start);
    if (!name.empty()) s.steps.push_back(Step{name, calls_of(name)});
    start = comma + 1;
  }
  next();
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "document-loaded", G_CALLBACK(on_document_loaded), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  if (env("VORN_TEST_HOSTILE").empty()) return;
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
