// Heap accounting for the benchmarks: heap.cpp replaces the global allocation
// functions of the benchmark that links it, so that the peak of heap memory in use
// while a document is read can be reported beside its throughput.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

std::size_t heap_now();
std::size_t heap_peak();
void reset_heap_peak();

// Runs `read(doc)` once per iteration and reports throughput and the heap peak above
// what was in use before it started (the input itself excluded), also as a multiple
// of the input.
template <class Read>
void measure(benchmark::State& state, const std::string& doc, Read read) {
  std::size_t worst = 0;
  for (auto _ : state) {
    const std::size_t before = heap_now();
    reset_heap_peak();
    read(doc);
    worst = std::max(worst, heap_peak() - before);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.counters["input_MiB"] = static_cast<double>(doc.size()) / (1 << 20);
  state.counters["peak_MiB"] = static_cast<double>(worst) / (1 << 20);
  state.counters["peak_x_input"] = static_cast<double>(worst) / static_cast<double>(doc.size());
}

}  // namespace bench
