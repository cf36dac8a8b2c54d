#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <stdexcept>

#include "quillmar_core/pool_size.hpp"
#include "quillmar_core/thread_pool.hpp"

using quillmar::kMaxPoolSize;
using quillmar::ThreadPool;

TEST(ThreadPool, RunsQueuedWorkBeforeJoiningAndJoinsOnce) {
  std::atomic<int> done{0};
  ThreadPool pool(3);
  EXPECT_EQ(pool.size(), 3u);
  for (int i = 0; i < 100; ++i) asio::post(pool.get_executor(), [&] { ++done; });
  pool.join();
  pool.join();
  EXPECT_EQ(done.load(), 100);
}

TEST(ThreadPool, RefusesMoreThanTheMaximum) {
  EXPECT_THROW(ThreadPool(kMaxPoolSize + 1), std::invalid_argument);
  EXPECT_THROW(quillmar::check_pool_size(kMaxPoolSize + 1, "n"), std::invalid_argument);
  EXPECT_NO_THROW(quillmar::check_pool_size(kMaxPoolSize, "n"));
}
