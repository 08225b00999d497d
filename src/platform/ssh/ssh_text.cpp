// The texts around remote commands: quoting, sudo forms and failure sentences.
#include "base/text.hpp"
#include "platform/ssh/ssh.hpp"

namespace av::ssh {

// Returns the first line of the error output that has something to say. For "[sudo] password for
// ann:", a blank line and "cat: no such file", that is the third line, trimmed.
std::optional<std::string> filter_sudo_prompt_lines(std::string_view stderr_text) {
    LineReader lines(stderr_text);
    while (auto line = lines.next()) {
        std::string trimmed(trim_white_space(*line));
        if (!trimmed.empty() && !trimmed.starts_with("[sudo]")) return trimmed;
    }
    return std::nullopt;
}

std::string command_failure_text(const ExecOutput& output, std::string_view step) {
    // Error text wins over the exit status. Step "Listing" with status 2 gives "Listing failed
    // (exit code 2)." only when no usable line was found.
    if (auto line = filter_sudo_prompt_lines(output.stderr_text)) return std::string(step) + " failed: " + *line;
    std::string code = output.exit_status ? std::to_string(*output.exit_status) : "unknown";
    return std::string(step) + " failed (exit code " + code + ").";
}

std::vector<std::string> parse_saved_host_keys(std::string_view host_keys) {
    std::vector<std::string> keys;
    LineReader lines(host_keys);
    while (auto next = lines.next()) {
        const auto line = trim_white_space(*next);
        if (line.empty() || line.starts_with('#')) continue;
        const auto fields = split_ascii_words(line, 3);
        // The host in the first field is left out of the result; a line with fewer than three
        // fields is skipped without an error.
        if (fields.size() == 3) keys.push_back(std::string(fields[1]) + " " + std::string(fields[2]));
    }
    return keys;
}

}  // namespace av::ssh
