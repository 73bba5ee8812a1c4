#pragma once

// The C allocator, set up for a service that must return to its idle size
// after a burst of work.
//
// Each thread allocates from an arena of its own. Trimming (malloc_trim)
// gives back the free pages inside every arena, and the free stretch at the
// top of the main one; the top of a thread's arena goes back only when a
// large block is freed there and the top is at least the trim threshold,
// and then nearly all of it. A thread's cache of the blocks it freed last
// goes back to its arena only when the thread ends.

namespace velora {

// Fixed, low thresholds and no padding: the allocator would otherwise raise
// its thresholds after every large reply, and keep more at each top. Call
// once, before any other thread starts.
void tune_allocator();

// Gives back the free top of the calling thread's arena, by the one means
// the allocator offers: freeing a large block there. Cheap; for a thread
// whose work is done, or about to begin on a reused arena.
void release_arena_top();

// Gives back every free page of every arena, and the top of the main one.
void trim_allocator();

}  // namespace velora
