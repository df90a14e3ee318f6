// The table every test of generated seams runs over: each geometry that
// makes neighbours meet, in both layers and both sample types.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>

#include "samples/sample_tree.h"
#include "tile/elevation_tile.h"

namespace morvet::test_support {

using GeometryCase = std::tuple<sample::Geometry, bool, std::int32_t>;  // geometry, modification layer, type

inline auto geometry_cases() {
  return ::testing::Combine(
      ::testing::Values(sample::Geometry::apart, sample::Geometry::shared, sample::Geometry::padded),
      ::testing::Bool(), ::testing::Values(tile_type_int16, 8));
}

inline std::string geometry_case_name(const ::testing::TestParamInfo<GeometryCase>& info) {
  return std::string(sample::geometry_name(std::get<0>(info.param))) +
         (std::get<1>(info.param) ? "_Elev_mod" : "_Elev") + (std::get<2>(info.param) == 8 ? "_8bit" : "_16bit");
}

}  // namespace morvet::test_support
