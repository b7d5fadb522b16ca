// What the two deliverables write on standard output, spelled once for every test.
#pragma once

#include <string>

namespace testing_support {

// astdemo's whole output: the rendering of its tree and a newline.
inline const std::string astdemo_output = "((define x int 16) (define y double 16.2))\n";

// The line each call of libsidecar.so's function writes.
inline const std::string sidecar_line = "executing the function...\n";

}  // namespace testing_support
