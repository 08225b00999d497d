/*
 * Looks up and changes plans, runs, connections, repositories, reporting and collectors in the
 * plan store. Each change runs inside one SyncStore::update call, so its checks and its edits see
 * the same SyncData. A run passes through here twice: store_start_run puts a Running record in the
 * history and in the destination's TargetState, and finish_run later replaces that last run, sets
 * the blocked state and works out the next run. Plans hold the spec and the per-destination states
 * side by side, joined by target id, so code that edits a spec must also bring the states into
 * line. Look-ups of plans and repositories throw when nothing matches, while those of targets and
 * states give null.
 */
#include "backup/plans/operations.hpp"

#include "backup/plans/kept_runs.hpp"
#include "backup/plans/schedule.hpp"
#include "backup/plans/validation.hpp"
#include "base/clock.hpp"
#include "base/ids.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <functional>

namespace av::plans {
namespace {

// Removes the matching items and keeps the order of the rest; no match leaves the vector as it is.
// References to items at or after the first match are invalid afterwards.
template <typename T, typename Pred>
void erase_all(std::vector<T>& items, Pred pred) {
    items.erase(std::remove_if(items.begin(), items.end(), pred), items.end());
}

// True when the plan reads from the connection or writes to it through at least one target. Only
// the two source kinds that carry a connection_id are looked at; other kinds count as not using
// it.
bool uses_connection(const SyncJob& job, const std::string& id) {
    bool source_uses = std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            // An empty connection_id in a source means no match, even if the id asked for is empty
            // too.
            if constexpr (std::is_same_v<S, ConnectionFolder> || std::is_same_v<S, ImageSource>)
                return !s.connection_id.empty() && s.connection_id == id;
            else
                return false;
        },
        job.spec.source);
    if (source_uses) return true;
    return std::any_of(job.spec.targets.begin(), job.spec.targets.end(), [&](const Target& t) {
        const auto* folder = std::get_if<ConnectionFolder>(&t.destination);
        return folder && folder->connection_id == id;
    });
}

// A target counts only if it writes encrypted data, by engine or by encrypt_files, and its
// destination equals the repository's place exactly. A plain copy to the same place does not hold
// the repository back.
bool uses_repository(const SyncJob& job, const Repository& repository) {
    return std::any_of(job.spec.targets.begin(), job.spec.targets.end(), [&](const Target& t) {
        return (t.engine == Engine::Encrypted || t.encrypt_files) && same_place(t.destination, repository.place);
    });
}

// "Used by A, B. Delete or change those plans first." when any plan uses the thing.
template <typename Uses>
void refuse_when_used(const SyncData& data, Uses uses) {
    // A plan is listed once however many of its targets match, because the test gives one answer
    // per plan.
    std::vector<std::string> names;
    for (const auto& job : data.jobs)
        if (uses(job)) names.push_back(job.spec.name);
    if (!names.empty()) throw AppError::sync("Used by " + join(names, ", ") + ". Delete or change those plans first.");
}

// Must run before the new record is appended: with 199 known the 200th passes, with 200 known the
// next one is refused.
void check_repository_room(const SyncData& data) {
    if (data.repositories.size() >= kMaxRepositories)
        throw AppError::sync("At most 200 encrypted backups can be known.");
}

}  // namespace

const SyncJob& find_job(const SyncData& data, const std::string& id) {
    for (const auto& job : data.jobs)
        if (job.id == id) return job;
    throw AppError::sync("Backup plan not found. Refresh the list.");
}

SyncJob& find_job(SyncData& data, const std::string& id) {
    // The cast to const picks the const overload; without it this function would call itself
    // forever. Casting const away again is valid because the caller's data is not const. The
    // look-ups below use the same pattern.
    return const_cast<SyncJob&>(find_job(static_cast<const SyncData&>(data), id));
}

const Repository& find_repository(const SyncData& data, const std::string& id) {
    for (const auto& repository : data.repositories)
        if (repository.id == id) return repository;
    throw AppError::sync("Encrypted backup not found. Refresh the list.");
}

const Target* find_target(const JobSpec& spec, const std::string& id) {
    for (const auto& target : spec.targets)
        if (target.id == id) return &target;
    return nullptr;
}

// A null result means the plan has no state for that target id, so callers must test it before
// use.
const TargetState* find_target_state(const SyncJob& job, const std::string& target_id) {
    for (const auto& state : job.targets)
        if (state.target_id == target_id) return &state;
    return nullptr;
}

TargetState* find_target_state(SyncJob& job, const std::string& target_id) {
    return const_cast<TargetState*>(find_target_state(static_cast<const SyncJob&>(job), target_id));
}

const TargetState* find_target_state(const SyncData& data, const std::string& job_id, const std::string& target_id) {
    // Uses find_if and not find_job because a missing plan must give null here, not an exception.
    auto job = std::find_if(data.jobs.begin(), data.jobs.end(), [&](const SyncJob& j) { return j.id == job_id; });
    return job == data.jobs.end() ? nullptr : find_target_state(*job, target_id);
}

TargetState* find_target_state(SyncData& data, const std::string& job_id, const std::string& target_id) {
    return const_cast<TargetState*>(find_target_state(static_cast<const SyncData&>(data), job_id, target_id));
}

// Walks the stored history backwards, which relies on records being kept oldest first. The result
// holds copies, so it stays valid after the store changes.
std::vector<RunRecord> history_newest_first(const SyncData& data, const std::optional<std::string>& job_id) {
    std::vector<RunRecord> out;
    for (auto it = data.history.rbegin(); it != data.history.rend(); ++it)
        if (!job_id || it->job_id == *job_id) out.push_back(*it);
    return out;
}

// Both paths check the destinations against the other plans before anything is changed. The limit
// of 100 applies to new plans only, so an existing plan can still be edited when the store is
// full.
SyncJob store_save_job(SyncStore& store, const std::optional<std::string>& id, JobSpec spec, std::int64_t now) {
    return store.update([&](SyncData& data) {
        if (id) (void)find_job(data, *id);  // "not found" comes first
        check_destinations_of_their_own(data.jobs, id, spec);
        if (!id) {
            if (data.jobs.size() >= kMaxPlans) throw AppError::sync("At most 100 backup plans can be saved.");
            // The plan starts enabled, with now as both of its times and with no states; the
            // states are built next, before the next runs are computed from them.
            SyncJob job{new_uuid_v4(), std::move(spec), true, now, now, {}};
            rebuild_target_states(job);
            recompute_next_runs(job, now);
            data.jobs.push_back(job);
            return job;
        }
        SyncJob& job = find_job(data, *id);
        // job.spec still holds the old spec here, and the comparisons down to the move below
        // depend on that. Another source makes a stopped run's findings and the last source size
        // meaningless for all destinations, so both are dropped.
        if (!same_source(job.spec.source, spec.source)) {
            for (auto& state : job.targets) {
                state.blocked.reset();
                state.last_source_bytes.reset();
            }
        }
        for (const auto& target : spec.targets) {
            const Target* stored = find_target(job.spec, target.id);
            // An unchanged target keeps its state in full, so saving a plan without touching this
            // destination does not lose a stopped run waiting for approval.
            if (stored && *stored == target) continue;
            TargetState* state = find_target_state(job, target.id);
            if (!state) continue;
            state->blocked.reset();
            // The source size outlives a change that leaves the destination where it is. For
            // example, a new schedule clears the stopped run but keeps the size, while a new
            // folder clears both.
            if (!stored || !same_place(stored->destination, target.destination)) state->last_source_bytes.reset();
        }
        // The old spec is gone from here on. The states are rebuilt from the new targets first,
        // and the next runs are computed last, since they belong to those states.
        job.spec = std::move(spec);
        rebuild_target_states(job);
        job.updated_at = now;
        recompute_next_runs(job, now);
        return job;
    });
}

// Enabling needs at least one target whose schedule is not Manual, while disabling is accepted for
// any plan. The next runs are recomputed in both cases, so they follow the new flag.
void store_set_job_enabled(SyncStore& store, const std::string& id, bool enabled) {
    store.update([&](SyncData& data) {
        SyncJob& job = find_job(data, id);
        if (enabled) {
            bool scheduled = std::any_of(job.spec.targets.begin(), job.spec.targets.end(),
                                         [](const Target& t) { return t.schedule.kind != ScheduleKind::Manual; });
            if (!scheduled) throw AppError::sync("This plan has no schedule. Edit it to add one.");
        }
        job.enabled = enabled;
        recompute_next_runs(job, unix_now_secs());
    });
}

// Throws for an unknown id instead of quietly doing nothing. The plan's states go with it, but its
// history records are not removed here.
void store_delete_job(SyncStore& store, const std::string& id) {
    store.update([&](SyncData& data) {
        (void)find_job(data, id);
        erase_all(data.jobs, [&](const SyncJob& job) { return job.id == id; });
    });
}

SyncJob store_start_run(SyncStore& store, const std::string& job_id, const std::string& target_id, RunTrigger trigger,
                        const std::string& run_id, std::int64_t now) {
    return store.update([&](SyncData& data) {
        SyncJob& job = find_job(data, job_id);
        // The target must be in the spec and must also have a state; if either is missing the run
        // is refused.
        TargetState* state = find_target(job.spec, target_id) ? find_target_state(job, target_id) : nullptr;
        if (!state) throw AppError::sync("This destination is no longer in the plan.");
        // Approval needs a blocked run to continue. The blocked state is not cleared here: it goes
        // when the run completes, so a run that fails or is cancelled can be approved again.
        if (trigger == RunTrigger::Approved && !state->blocked)
            throw AppError::sync("There is no stopped run to continue.");
        RunRecord record =
            new_run_record(run_id, job.id, job.spec.name, trigger, now, RunStatus::Running, "Waiting to start.");
        record.target_id = target_id;
        // The state gets a copy because the record itself is moved into the history below.
        // Clearing the next run keeps the destination from being due again while this run goes on;
        // finish_run sets it anew.
        state->last_run = record;
        state->next_run.reset();
        upsert_history(data, std::move(record));
        return job;
    });
}

std::string bounded_run_message(std::string message) {
    if (message.size() <= kMaxRunMessageBytes) return message;
    static constexpr std::string_view kEllipsis = "\u2026";
    // The ellipsis takes 3 bytes in UTF-8, so the text is cut to at most 8,189 bytes and the
    // result stays within 8,192. A character that would cross the cut is dropped whole, so the
    // result can be a little shorter. Bounding a message a second time changes nothing.
    message.resize(utf8_prefix(message, kMaxRunMessageBytes - kEllipsis.size()).size());
    message += kEllipsis;
    return message;
}

namespace {

// `due_again`: the destination stays due from the run's start on, so that the scheduler's first
// pass makes up a run the program's end cut short.
void finish_run(SyncStore& store, const std::string& job_id, const std::string& target_id, RunRecord record,
                bool due_again) {
    record.message = bounded_run_message(std::move(record.message));
    store.update([&](SyncData& data) {
        // The plan may have been deleted while the run was going on. That must not throw, or the
        // result would be lost; the state is then skipped and only the history gets the record.
        auto job = std::find_if(data.jobs.begin(), data.jobs.end(), [&](const SyncJob& j) { return j.id == job_id; });
        TargetState* state = job == data.jobs.end() ? nullptr : find_target_state(*job, target_id);
        if (state) {
            const Target* target = find_target(job->spec, target_id);
            state->last_run = record;
            // Success, with or without warnings, ends a waiting approval and refreshes the source
            // size if the guard measured one. A blocked run stores its guard findings for
            // approval. Other results leave the blocked state, the last success and the size as
            // they were.
            switch (record.status) {
            case RunStatus::Completed:
            case RunStatus::Warning:
                state->last_success_at = record.finished_at;
                state->blocked.reset();
                if (record.guard) state->last_source_bytes = record.guard->source_bytes;
                break;
            case RunStatus::Blocked:
                if (record.guard)
                    state->blocked = BlockedRun{record.id, record.finished_at.value_or(unix_now_secs()), *record.guard};
                else
                    state->blocked.reset();
                break;
            default: break;
            }
            // Cleared first, so a disabled plan, or a target no longer in the spec, ends up with
            // no next run.
            state->next_run.reset();
            if (target && job->enabled)
                state->next_run = next_run_after_now(target->schedule, unix_now_secs(), record.started_at);
            // Only brings forward a next run that exists, so manual targets and disabled plans
            // stay without one. For example, a run started at 1000 with its next run at 5000
            // becomes due at 1000 again.
            if (due_again && state->next_run) state->next_run = std::min(*state->next_run, record.started_at);
        }
        upsert_history(data, std::move(record));
    });
}

}  // namespace

void store_finish_run(SyncStore& store, const std::string& job_id, const std::string& target_id, RunRecord record) {
    finish_run(store, job_id, target_id, std::move(record), false);
}

void store_finish_cut_run(SyncStore& store, const std::string& job_id, const std::string& target_id, RunRecord record) {
    finish_run(store, job_id, target_id, std::move(record), true);
}

// Touches the history alone: no destination's last run, blocked state or next run changes.
void store_put_run_record(SyncStore& store, RunRecord record) {
    record.message = bounded_run_message(std::move(record.message));
    store.update([&](SyncData& data) { upsert_history(data, std::move(record)); });
}

void store_remember_folders(SyncStore& store, const std::string& job_id, const std::string& target_id,
                            const EntryFolders& folders) {
    store.update([&](SyncData& data) {
        TargetState* state = find_target_state(data, job_id, target_id);
        if (!state) return;
        if (!state->folders) state->folders.emplace();
        // try_emplace leaves an existing entry alone: if an entry already maps to folder A and
        // this run reports B, A stays. Entries therefore keep the folder they were first given.
        for (const auto& [entry, folder] : folders) state->folders->try_emplace(entry, folder);
    });
}

namespace {

// Sets the destination's kept runs to `change` of them (nothing when the plan or destination is gone).
void update_kept_runs(SyncStore& store, const std::string& job_id, const std::string& target_id,
                      const std::function<void(std::set<std::int64_t>&)>& change) {
    store.update([&](SyncData& data) {
        // Read through kept_runs, not from the state directly, so that the change starts from the
        // seeded set. The whole changed set is then written back, even if the change itself did
        // nothing.
        auto runs = kept_runs(data, job_id, target_id);
        TargetState* state = find_target_state(data, job_id, target_id);
        if (!state) return;
        change(runs);
        state->kept_runs = stored_kept_runs(runs);
    });
}

}  // namespace

void store_add_kept_run(SyncStore& store, const std::string& job_id, const std::string& target_id,
                        std::int64_t started_at) {
    // The start time identifies the run; adding the same time twice has no effect, as the runs are
    // a set.
    update_kept_runs(store, job_id, target_id, [&](std::set<std::int64_t>& runs) { runs.insert(started_at); });
}

// Keeps the overlap of the two sets and never adds to it. Kept {100, 200, 300} with found {200,
// 300, 400} leaves {200, 300}; an empty found set forgets all of them.
void store_keep_found_runs(SyncStore& store, const std::string& job_id, const std::string& target_id,
                           const std::set<std::int64_t>& found) {
    update_kept_runs(store, job_id, target_id, [&](std::set<std::int64_t>& runs) {
        std::erase_if(runs, [&](auto t) { return !found.contains(t); });
    });
}

// Replaces a connection with the same id in its old position, otherwise appends it. The limit is
// checked only for an addition, so a full list can still be edited.
void store_save_connection(SyncStore& store, Connection connection) {
    store.update([&](SyncData& data) {
        for (auto& existing : data.connections) {
            if (existing.id != connection.id) continue;
            // The return must follow at once: the connection has been moved from, and going on
            // would append the emptied object.
            existing = std::move(connection);
            return;
        }
        if (data.connections.size() >= kMaxConnections) throw AppError::sync("At most 100 connections can be saved.");
        data.connections.push_back(std::move(connection));
    });
}

void store_delete_connection(SyncStore& store, const std::string& id) {
    store.update([&](SyncData& data) {
        // The check comes before the removal, so no plan is left pointing at a deleted connection.
        // An id that no plan uses and no connection has is accepted without effect.
        refuse_when_used(data, [&](const SyncJob& job) { return uses_connection(job, id); });
        erase_all(data.connections, [&](const Connection& c) { return c.id == id; });
    });
}

void store_add_repository(SyncStore& store, Repository repository) {
    store.update([&](SyncData& data) {
        check_repository_room(data);
        data.repositories.push_back(std::move(repository));
    });
}

void store_add_files_repository(SyncStore& store, const Place& folder, Repository repository) {
    store.update([&](SyncData& data) {
        // Checked before the room, so the clash over the folder is what the user is told about
        // even when the list is full.
        for (const auto& known : data.repositories)
            if (same_place(known.place, folder))
                throw AppError::sync("This folder was just given another key. Run the plan again.");
        check_repository_room(data);
        data.repositories.push_back(std::move(repository));
    });
}

void store_add_imported_repository(SyncStore& store, Repository repository) {
    store.update([&](SyncData& data) {
        // The old record goes before the room is checked, so importing a known key again works
        // with 200 entries: 200 drops to 199 and returns to 200.
        erase_all(data.repositories, [&](const Repository& r) { return r.id == repository.id; });
        check_repository_room(data);
        data.repositories.push_back(std::move(repository));
    });
}

// Stamps the current time, replacing an earlier stamp. An unknown id is ignored, unlike in
// store_forget_repository.
void store_mark_key_saved(SyncStore& store, const std::string& id) {
    store.update([&](SyncData& data) {
        for (auto& repository : data.repositories) {
            if (repository.id != id) continue;
            repository.key_saved_at = unix_now_secs();
            return;
        }
    });
}

void store_forget_repository(SyncStore& store, const std::string& id) {
    store.update([&](SyncData& data) {
        // This reference points into the vector that is changed below, so the use check has to be
        // finished before the erase.
        const Repository& repository = find_repository(data, id);
        refuse_when_used(data, [&](const SyncJob& job) { return uses_repository(job, repository); });
        erase_all(data.repositories, [&](const Repository& r) { return r.id == id; });
    });
}

// Without a place there is nowhere to publish, so the old error is cleared. The machine id is made
// on the first save and kept on later ones, so renaming the machine does not change its identity.
Reporting store_save_reporting(SyncStore& store, std::optional<AmbrelPlace> place, std::string machine_name) {
    return store.update([&](SyncData& data) {
        Reporting& reporting = data.reporting;
        if (!place) reporting.last_error.reset();
        reporting.place = std::move(place);
        reporting.machine_name = std::move(machine_name);
        if (reporting.machine_id.empty()) reporting.machine_id = new_uuid_v4();
        return reporting;
    });
}

void store_new_machine_id(SyncStore& store) {
    store.update([](SyncData& data) { data.reporting.machine_id = new_uuid_v4(); });
}

// An error leaves last_published_at alone, so the time of the last success remains visible beside
// it. A success sets the time and clears the error.
void store_report_result(SyncStore& store, std::optional<std::string> error, std::int64_t now) {
    store.update([&](SyncData& data) {
        if (error) {
            data.reporting.last_error = std::move(error);
            return;
        }
        data.reporting.last_published_at = now;
        data.reporting.last_error.reset();
    });
}

void store_pair_collector(SyncStore& store, CollectorLink link) {
    store.update([&](SyncData& data) {
        for (auto& existing : data.collectors) {
            if (existing.id != link.id) continue;
            // Pairing again takes over the new link's data but keeps the time of the first
            // pairing.
            link.paired_at = existing.paired_at;
            existing = std::move(link);
            return;
        }
        if (data.collectors.size() >= kMaxCollectors) throw AppError::sync("At most 200 servers can be paired.");
        data.collectors.push_back(std::move(link));
    });
}

// Takes over the id and name a collector now goes by. The link and the plans that refer to it
// change in the same update, so no stored state has plans still naming the old id.
void store_collector_info(SyncStore& store, const std::string& link_id, std::string new_id, std::string new_name) {
    store.update([&](SyncData& data) {
        for (auto& link : data.collectors) {
            if (link.id != link_id) continue;
            link.id = new_id;
            link.name = new_name;
            // Leaves only this loop, because the plans below must still be moved to the new id.
            break;
        }
        for (auto& job : data.jobs) {
            auto* image = std::get_if<ImageSource>(&job.spec.source);
            if (image && image->collector_id == link_id) image->collector_id = new_id;
        }
    });
}

void store_forget_collector(SyncStore& store, const std::string& id) {
    store.update(
        [&](SyncData& data) { erase_all(data.collectors, [&](const CollectorLink& c) { return c.id == id; }); });
}

void store_mark_migrated(SyncStore& store) {
    store.update([](SyncData& data) { data.migrated_saved_jobs = true; });
}

std::size_t store_add_migrated_jobs(SyncStore& store, std::vector<SyncJob> jobs) {
    return store.update([&](SyncData& data) {
        for (auto& job : jobs) data.jobs.push_back(std::move(job));
        // Tested before subtracting because the sizes are unsigned. The surplus is taken from the
        // end, so plans already stored win over migrated ones: 30 stored and 90 migrated make 120,
        // and the last 20 are cut.
        std::size_t cut = data.jobs.size() > kMaxPlans ? data.jobs.size() - kMaxPlans : 0;
        data.jobs.resize(data.jobs.size() - cut);
        data.migrated_saved_jobs = true;
        return cut;
    });
}

}  // namespace av::plans
