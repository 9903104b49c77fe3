// The precompiled header shared by every test target: the test framework and the standard
// headers nearly every test includes. Nothing project-specific, so that it never rebuilds on a
// change of our own headers.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>
