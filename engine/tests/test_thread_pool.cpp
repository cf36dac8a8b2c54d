#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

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

TEST(ThreadPool, AForkedChildRunsWorkOnThreadsOfItsOwnAndTheParentKeepsItsThreads) {
  ThreadPool pool(2);
  std::promise<void> warmed;
  asio::post(pool.get_executor(), [&] { warmed.set_value(); });
  warmed.get_future().wait();
  // Let the pool thread finish freeing the warm-up handler: AddressSanitizer's allocator does not
  // release its lock in a child forked while another thread holds it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(60);  // a hung child ends by the signal and fails the test
    std::promise<void> ran;
    asio::post(pool.get_executor(), [&] { ran.set_value(); });
    ran.get_future().wait();
    pool.join();
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  std::promise<void> after;
  asio::post(pool.get_executor(), [&] { after.set_value(); });
  after.get_future().wait();
}
