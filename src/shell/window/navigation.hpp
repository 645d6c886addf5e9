// The main window's navigation rule: the window stays on the service's hosts
// and the partner domain; every other web address and every mail link goes
// to the desktop's default application instead.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace vorn::shell {

enum class NavigationVerdict {
  load,             // the window may load it
  open_externally,  // hand the address to the desktop launcher, stay on the page
};

// Pure: decides for one URL, using the built-in service host and partner domain.
NavigationVerdict judge_navigation(const Url& url);
NavigationVerdict judge_navigation(const Url& url, std::string_view service_host, std::string_view partner_domain);

// The rule as the window applies it: true lets the window load the address;
// false cancels it after handing its serialised text to `open_externally`.
bool allow_navigation(const Url& url, const std::function<void(const std::string&)>& open_externally);

// An address the window got from the engine: one that doesn't parse is
// refused and handed to nobody.
bool allow_navigation(std::string_view address, const std::function<void(const std::string&)>& open_externally);

// What the window does with an address that it is asked to load itself: a
// request for a new window (a link or form with a target, window.open), or a
// load that the program starts. Such a load is the embedder's own, so the
// engine applies none of its checks on who may navigate what (a javascript:
// address would run in the current top document, a file: address would
// replace it). Only web addresses that the rule keeps load; other web
// addresses and mail links go to the launcher; every other scheme is dropped.
enum class WindowLoadVerdict { load, open_externally, drop };
WindowLoadVerdict judge_window_load(const Url& url);
WindowLoadVerdict judge_window_load(const Url& url, std::string_view service_host, std::string_view partner_domain);

// The same rule for the engine's content rules, so that a top-frame document
// of another host is blocked before its request leaves the machine: a JSON
// rule list that blocks every http(s) top-frame document and then exempts the
// kept hosts (any port, any user info). The engine's url-filter patterns know
// no alternation, so each kept host has a rule of its own.
std::string top_frame_rules(std::string_view service_host, std::string_view partner_domain);

}  // namespace vorn::shell
