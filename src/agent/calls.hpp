// Inside the agent module only: one unary call of the collector's service with its generated
// messages, and the page's view of a disk message. Keeps protobuf out of every other header, and
// gRPC's statuses too: every call fails with the program's error for its phase.
#pragma once
#include "agent/collector.hpp"
#include "agent/proto/collector.pb.h"
#include "backup/plans/collector_views.hpp"
#include "platform/grpc/channel.hpp"
#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace av::agent {
namespace pb = ambreldata::collector::v1;

inline constexpr std::string_view kService = "/ambreldata.collector.v1.Collector/";

inline std::string method_path(std::string_view method) { return std::string(kService) + std::string(method); }

// Whether every field of `body` that `type` knows came with its own wire type (a repeated number
// may come packed), in nested messages too. The parser takes a mismatched field for an unknown
// one and skips it, so a damaged reply would read as one with that field missing.
bool wire_types_match(const google::protobuf::Descriptor& type, std::string_view body);

template <typename Reply>
Reply parse_reply(const std::string& body, std::string_view method) {
    Reply reply;
    if (!reply.ParseFromString(body) || !wire_types_match(*Reply::descriptor(), body))
        throw grpc::StatusError(grpc::Code::Internal,
                                "The collector's answer to " + std::string(method) + " is damaged.");
    return reply;
}

// Awaits `operation`; a gRPC status it fails with becomes rpc_status_error's text for `phase`.
template <typename T>
rt::awaitable<T> in_phase(std::string phase, rt::awaitable<T> operation) {
    try {
        co_return co_await std::move(operation);
    } catch (const grpc::StatusError& e) {
        throw rpc_status_error(phase, e);
    }
}

template <typename Reply>
rt::awaitable<Reply> unary_reply(grpc::Channel& channel, std::string_view method, std::string request,
                                 std::optional<std::chrono::steady_clock::duration> limit) {
    std::string body = co_await channel.unary(method_path(method), std::move(request), limit);
    co_return parse_reply<Reply>(body, method);
}

// One call of `method` in `phase` ("Reading the server"), its failures in that phase's words.
template <typename Reply, typename Request>
rt::awaitable<Reply> call(grpc::Channel& channel, std::string_view method, std::string phase, const Request& request,
                          std::optional<std::chrono::steady_clock::duration> limit = std::nullopt) {
    return in_phase(std::move(phase), unary_reply<Reply>(channel, method, request.SerializeAsString(), limit));
}

plans::DiskView disk_view(const pb::Disk& disk);

}  // namespace av::agent
