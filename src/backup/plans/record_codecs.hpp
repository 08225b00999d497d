// The JSON forms of the plan store's values that other records of this module embed in their own
// field tables (`base/json_fields.hpp`): enumerations by their stored names, schedules and retention
// counts. Defined in records.cpp, beside the store's own tables, so there is one form of each.
#pragma once
#include "backup/plans/records.hpp"
#include "base/json_fields.hpp"

namespace av {

#define AV_PLAN_CODEC(T, ARG)                            \
    template <>                                          \
    struct JsonCodec<plans::T> {                         \
        static Json write(ARG value);                    \
        static plans::T read(const Json& value);         \
        static void append(std::string& out, ARG value); \
    };
AV_PLAN_CODEC(DataKind, plans::DataKind)
AV_PLAN_CODEC(Engine, plans::Engine)
AV_PLAN_CODEC(RunStatus, plans::RunStatus)
AV_PLAN_CODEC(Schedule, const plans::Schedule&)    // only the fields of the schedule's kind
AV_PLAN_CODEC(Retention, const plans::Retention&)  // inside a destination, a missing count is 0
#undef AV_PLAN_CODEC

}  // namespace av
