#pragma once
// The pages the display test's host serves.
#include "framework/assets.h"

namespace quillon::framework::testing {

/// index.html (runs the bridge checks), assets/app.js, frame.html.
AssetTable test_asset_table();

}  // namespace quillon::framework::testing
