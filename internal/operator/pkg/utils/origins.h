#pragma once

#include <string_view>

namespace zephranox::utils {

// The origin under which the desktop application's web view serves its own pages. The desktop
// application uses the same text; a request that carries an Origin must carry this one.
inline constexpr std::string_view kAppOrigin = "zxapp://localhost";

// The front-end's development server, accepted as an origin only in "dev" mode.
inline constexpr std::string_view kDevServerOrigin = "http://localhost:5422";

}  // namespace zephranox::utils
