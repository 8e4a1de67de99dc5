// kelo_extract with worker threads (kelo_extract_options.threads other
// than 1): the entries are spread over workers, each on a record and work
// blocks of its own reading the archive's file or memory, and the outcome
// is the one of a single thread.
//
// How: the calling thread first checks, in order, what the single thread
// checks before it reads an entry's data (overlaps, local headers, where
// the data lie), so that an archive that would end the run at an entry
// ends it there. The entries in front of that one are planned
// (parallel/extract_plan.h: entries whose outputs meet share a unit, in
// their order; large units first, then the others in order) and run
// (parallel/ordered_run.h): each
// entry's result line, its counts and a failure that ends the run are
// handed to the record of the archive in archive order, on the calling
// thread, as one thread would have made them; so are on_entry and the
// progress function (one progress, the counts of every worker summed).
// Folder times and permissions are set when every worker is done.
//
// A cancel (kelo_archive_cancel, an answer of the progress function or of
// on_entry) stops every worker within the progress pace: the entries under
// way are abandoned as a failed one is (an unfinished file removed, a file
// it was to replace left as it was). Entries that workers finished behind
// the end of a run (a cancel, or a failure that ends it) are taken back
// where they made a new file, so that the destination holds what one
// thread would have left; a file one of them replaced (with overwriting)
// holds the entry's bytes, and folders made for them stay.
//
// Owns: the worker records of one run. Called by: api/archive_extract.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelo {
struct TZipContext;
}

namespace kelo::api {

// Runs the extraction the options on `Ctx` describe (as ExtractRange would
// for the entries of `order`, or of the whole list when it is null) on
// workers, when `threads` asks for more than one and there is more than one
// entry to spread. False, with nothing done, when it takes one thread:
// the caller runs ExtractRange then.
bool ExtractWithWorkers(TZipContext& Ctx, std::int32_t threads,
                        const std::vector<std::uint64_t>* order);

// The path below the destination that entry `index` is written to, in
// UTF-8 with '/' (api/archive_extract.cpp).
void EntryOutputPath(const TZipContext& Ctx, std::size_t index, std::string& path);

}  // namespace kelo::api
