#pragma once
// Loads a page in headless Chromium and hands back the DOM it rendered, for smoke tests of the
// console page. The browser runs as a child process in a process group of its own, with a fresh
// profile folder, and is killed (with every process it started) when it runs past its time.
#include <string>
#include <vector>

#include "platform/clock/clock.h"

namespace quorvel::testing {

inline constexpr const char* kChromiumPath = "/usr/bin/chromium";

struct RenderedPage {
  std::string dom;     // the browser's standard output: the serialized DOM
  std::string errors;  // the end of its standard error, for failure messages
  int exit_status = -1;
  bool timed_out = false;
};

// Runs the browser on `url` with --dump-dom after `virtual_time_ms` of page time. `extra_args`
// are added before the URL (e.g. --screenshot=<file> --window-size=1280,800 while developing).
// Throws std::runtime_error when the browser is missing or cannot be started.
RenderedPage RenderInChromium(platform::Clock& clock, const std::string& url,
                              platform::Milliseconds limit, int virtual_time_ms = 5000,
                              const std::vector<std::string>& extra_args = {});

// The markup inside the first element that starts with `opening_tag` (e.g. `<pre id="log">`),
// up to the first `</tag>` after it; empty when there is no such element.
std::string InnerMarkup(const std::string& dom, const std::string& opening_tag);

}  // namespace quorvel::testing
