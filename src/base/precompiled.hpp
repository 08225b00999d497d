// Heavy headers shared by most of the back end; compiled once per target.
#pragma once
#include <spdlog/spdlog.h>
#include <boost/asio.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
