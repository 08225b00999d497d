// Addresses under which objects can be fetched without signing (get_public_urls), and the
// anonymous check whether one of them answers (check_public_url).
#pragma once
#include "credentials/profile.hpp"

#include <optional>
#include <string>

namespace av {

class CommandRegistry;

// The public address of one object, from the profile's public-link settings, else its endpoint,
// else the AWS regional endpoint. Computed only: nothing is sent.
std::string build_public_url(const Profile& profile, const std::string& bucket,
                             const std::optional<std::string>& region, const std::string& key);

void register_url_commands(CommandRegistry& registry);

}  // namespace av
