// Nearest-colour search against the plain scan, and table building.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "colormap/colour_lut.h"

namespace {

using morvet::ColourLut;

// Times single nearest-colour lookups, by plain scan and by the faster search, over the same
// colours and tables, and times table building on its own. The first call here builds both tables,
// whichever is asked for, and search makes that call ahead of its timed loop, so building never
// counts as lookup time.
const ColourLut& table_for(bool hue10) {
  static const ColourLut hue10_table = morvet::build_colour_lut(morvet::Colormap::Hue10);
  static const ColourLut hue_value16_table = morvet::build_colour_lut(morvet::Colormap::HueValue16);
  return hue10 ? hue10_table : hue_value16_table;
}

// Random colours, as an image editor's blur leaves them: almost none on the colormap.
std::vector<std::uint8_t> random_colours() {
  // The fixed seed gives both searches the same colours in the same order, so their times compare.
  std::mt19937 rng(2024);
  std::vector<std::uint8_t> colours(3 * 4096);
  for (auto& c : colours) c = static_cast<std::uint8_t>(rng() & 0xffu);
  return colours;
}

template <auto Search>
void search(benchmark::State& state) {
  const ColourLut& table = table_for(state.range(0) != 0);
  const std::vector<std::uint8_t> colours = random_colours();
  const std::size_t n = colours.size() / 3;
  std::size_t at = 0;
  std::int32_t max_error = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Search(&colours[3 * at], table, table.count, max_error));
    // Steps through the 4096 colours and wraps without a division: after index 4095 comes 0.
    at = at + 1 == n ? 0 : at + 1;
  }
  state.SetLabel(state.range(0) != 0 ? "10-bit table" : "16-bit table");
}

void build(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(morvet::build_colour_lut(state.range(0) != 0 ? morvet::Colormap::Hue10 : morvet::Colormap::HueValue16));
  state.SetLabel(state.range(0) != 0 ? "10-bit table" : "16-bit table");
}

}  // namespace

// Argument 1 selects the Hue10 table, 0 the HueValue16 one.
BENCHMARK(search<morvet::find_nearest_colour_scan>)->Name("scan")->Arg(1)->Arg(0);
BENCHMARK(search<morvet::find_nearest_colour>)->Name("fast")->Arg(1)->Arg(0);
BENCHMARK(build)->Name("build_colour_lut")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
