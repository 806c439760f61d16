#include "infrastructure/dal/connection.hpp"
#include "infrastructure/dal/db.hpp"

#include "corvo/base/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace corvo::dal;
namespace base = corvo::base;

TEST(DbSettings, Placeholder) { EXPECT_EQ(derive_db_key("a").size(), 69u); }
