// The database part of a run: the dumps are made in the destination's staging folder, brought to
// the destination (one folder per database, one file per run named by the run's UTC start),
// checked there, and older dumps beyond `keep` removed once this run's dump of that database is
// proven at the destination.
#pragma once
#include "backup/plans/records.hpp"
#include "backup/runs/engine/run_context.hpp"
#include "backup/sources/databases/dumps.hpp"
#include "platform/runtime/runtime.hpp"

#include <string>
#include <vector>

namespace av::runs {

// Dumps the source's databases and brings them to the run's destination. Never throws.
rt::awaitable<plans::RunRecord> run_database_destination(const RunContext& context,
                                                         const plans::DatabaseSource& source);

// The files of one database's folder at a destination: its whole dumps ("<stem>-<UTC stamp>.<ext>"),
// and what a killed copy left of one ("<stem>-<UTC stamp>.<ext>.<hash>.partial"). Other names are
// no dumps of this database.
struct DumpSeries {
    std::vector<std::string> whole;
    std::vector<std::string> leftovers;
};
DumpSeries dump_series(const std::string& stem, const std::string& extension,
                       const std::vector<std::string>& file_names);

// The copy of one run's dumps to a plain destination, with its check and the pruning. Never throws.
rt::awaitable<plans::RunRecord> copy_dumps(const RunContext& context, const sources::DumpReport& dumps);

}  // namespace av::runs
