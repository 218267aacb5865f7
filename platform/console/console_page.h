#pragma once
// The console's page, built into the binary: plain HTML and script, no outside assets.
namespace quorvel::platform {

const char* ConsolePage();

}  // namespace quorvel::platform
