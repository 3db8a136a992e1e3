// One process-wide count of edits of expression and condition trees: every
// setter, preparation, binding, retyping of a parameter's variable and copy
// of any expression or condition node moves it. A compiled form that checked
// its whole tree at one count needs no check while the count stays there;
// any edit anywhere makes every compiled form check its tree once again.
// Moved and read from any thread (relaxed: a tree is handed from thread to
// thread only with its owner's own synchronisation).
#pragma once
#include <atomic>
#include <cstdint>

inline std::atomic<uint64_t> GCvxSyntaxEdits{1};

inline void NoteSyntaxEdit() { GCvxSyntaxEdits.fetch_add(1, std::memory_order_relaxed); }
inline uint64_t SyntaxEditCount() { return GCvxSyntaxEdits.load(std::memory_order_relaxed); }
