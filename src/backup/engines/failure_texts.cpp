/*
 * Turns an error line of an engine into a sentence a user can act on. The line is lowered once and
 * compared with groups of known phrases; the first group that matches decides the text, so the
 * order of the groups is part of the logic. Addresses and server names are cut from the line as it
 * was written, not from the lowered copy. A line that matches no group is passed on without
 * advice.
 */
#include "backup/engines/failure_texts.hpp"

#include "base/text.hpp"

#include <array>

namespace av::backup {
namespace {

// The needles must be written in lower case, since they are compared with a lowered line.
bool has_any(std::string_view lower, std::initializer_list<std::string_view> needles) {
    for (auto needle : needles)
        if (lower.find(needle) != std::string_view::npos) return true;
    return false;
}

// The text after `lead` up to the next ": " or blank: the address of "dial tcp 10.0.0.1:22: ..." or
// the name of "lookup nas.example on ...".
std::optional<std::string> word_after(std::string_view line, std::string_view lead) {
    auto at = line.find(lead);
    if (at == std::string_view::npos) return std::nullopt;
    auto rest = line.substr(at + lead.size());
    auto end = std::min(rest.find(": "), rest.find(' '));
    auto word = rest.substr(0, end);
    while (word.ends_with(':')) word.remove_suffix(1);
    if (word.empty()) return std::nullopt;
    return std::string(word);
}

// The fallback words fit the same place in a sentence as an address does.
std::string server_text(std::string_view line) {
    if (auto address = word_after(line, "dial tcp ")) return *address;
    return "the server";
}

}  // namespace

std::optional<std::string> plain_engine_failure(std::string_view line) {
    const std::string lower = ascii_lower(line);
    // The host key before the sign-in: a changed key fails the SSH handshake too.
    if (has_any(lower, {"knownhosts: key mismatch", "host key mismatch", "remote host identification has changed"}))
        return std::string(
            "The server's host key has changed since the connection was saved: it may not be the "
            "same server. If it was reinstalled, test the connection and save it again.");
    if (has_any(lower, {"knownhosts: key is unknown"}))
        return std::string(
            "The server's host key is not the one saved with the connection. Test the connection "
            "and save it again.");
    if (has_any(lower, {"connection refused"}))
        return "Could not connect to " + server_text(line) +
               " (connection refused). Check that the server is running and that the address and port are right.";
    if (has_any(lower, {"no such host", "name or service not known", "temporary failure in name resolution"})) {
        auto name = word_after(line, "lookup ");
        return "The server name " + (name ? *name + " " : std::string()) +
               "could not be found. Check the address and the network connection.";
    }
    if (has_any(lower, {"i/o timeout", "connection timed out", "context deadline exceeded", "tls handshake timeout"}))
        return "Could not reach " + server_text(line) +
               " (no answer in time). Check the network connection and that the server is running.";
    // Must stay before the access group below: "permission denied (publickey" also contains
    // "permission denied" and would be taken for a folder permission problem.
    if (has_any(lower, {"unable to authenticate", "permission denied (publickey", "authentication failed",
                        "login incorrect", "nt_status_logon_failure", "401 unauthorized", "invalidaccesskeyid",
                        "signaturedoesnotmatch", "wrong password"}))
        return std::string(
            "The server refused the sign-in. Check the user name and the password or key of the "
            "connection.");
    if (has_any(lower, {"no space left on device", "disk quota exceeded", "insufficient storage", "insufficientstorage",
                        "quotaexceeded", "storage quota"}))
        return std::string("The destination is full. Free some space there or choose another destination.");
    // The bare "permission denied" is the broadest phrase here, so it is tried last.
    if (has_any(lower,
                {"permission denied", "access denied", "accessdenied", "403 forbidden", "nt_status_access_denied"}))
        return std::string("Access was refused. Check that this user may read and write the folder.");
    return std::nullopt;
}

// The raw line is kept in both cases; the words "The engine reported:" appear only when a cause
// stands before it.
std::string failure_with_cause(std::string_view step, std::string_view line) {
    std::string text = std::string(step) + " failed: ";
    if (auto cause = plain_engine_failure(line)) return text + *cause + " The engine reported: " + std::string(line);
    return text + std::string(line);
}

}  // namespace av::backup
