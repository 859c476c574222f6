// The memory of image decodes running at once: the budget alone (reservations, their order, a
// wait that ends with its request, an oversized decode that runs alone), and sixteen thumbnail
// requests sent at once through the service on the blocking pool, whose heap stays within the
// budget they were left.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "workspace/blocking_pool.hpp"
#include "workspace/decode_budget.hpp"
#include "workspace/image_fixtures.hpp"
#include "workspace/image_preview.hpp"
#include "workspace/service.hpp"
#include "workspace/ws_test_util.hpp"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (its header ships with clang, not with GCC).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
#define QV_TRACK_ALLOCATIONS 1
#endif

namespace qv::workspace {
namespace decode_budget_test {

using namespace std::chrono_literals;
using Reservation = DecodeMemoryBudget::Reservation;

// Polls `done` until it holds or `limit` passes; false then.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = 15s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Reservations taken on threads of their own, in the order they were asked for, each released
// when the test says so.
class Waiters {
 public:
  explicit Waiters(DecodeMemoryBudget& budget) : budget_(budget) {}
  ~Waiters() {
    stop_all = true;
    release_all();
    for (auto& t : threads_) t.join();
  }
  // Starts a thread that reserves `bytes` and holds them until released; returns its index once
  // it waits or holds.
  size_t ask(uint64_t bytes) {
    const size_t i = threads_.size();
    const size_t before = budget_.waiting();
    const uint64_t held_before = budget_.in_use();
    states_.emplace_back(std::make_unique<State>());
    threads_.emplace_back([this, i, bytes] {
      State& s = *states_[i];
      auto r = budget_.reserve(bytes, [&] { return s.stop.load() || stop_all.load(); });
      {
        std::lock_guard lock(mu_);
        s.outcome = r ? "held" : "gave up";
      }
      if (!r) return;
      while (!s.release.load()) std::this_thread::sleep_for(1ms);
    });
    EXPECT_TRUE(eventually([&] { return budget_.waiting() > before || budget_.in_use() > held_before; }))
        << "waiter " << i << " never reached the budget";
    return i;
  }
  std::string outcome(size_t i) {
    std::lock_guard lock(mu_);
    return states_[i]->outcome;
  }
  void release(size_t i) { states_[i]->release = true; }
  void stop(size_t i) { states_[i]->stop = true; }
  void release_all() {
    for (auto& s : states_) s->release = true;
  }
  std::atomic<bool> stop_all{false};

 private:
  struct State {
    std::atomic<bool> release{false};
    std::atomic<bool> stop{false};
    std::string outcome = "waiting";
  };
  DecodeMemoryBudget& budget_;
  std::mutex mu_;
  std::vector<std::unique_ptr<State>> states_;
  std::vector<std::thread> threads_;
};

TEST(DecodeMemoryBudget, ReservationsFitBesideEachOtherAndGiveTheirBytesBack) {
  DecodeMemoryBudget budget(100);
  {
    auto a = budget.reserve(60, nullptr);
    auto b = budget.reserve(40, nullptr);  // exactly full
    ASSERT_TRUE(a && b);
    EXPECT_EQ(budget.in_use(), 100u);
    Reservation moved = std::move(*a);
    a.reset();
    EXPECT_EQ(budget.in_use(), 100u) << "a moved reservation still holds its bytes";
    EXPECT_EQ(moved.bytes(), 60u);
  }
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_EQ(budget.peak(), 100u);
  budget.reset_peak();
  EXPECT_EQ(budget.peak(), 0u);
  // What fits is served at once, without asking whether to stop.
  EXPECT_TRUE(budget.reserve(100, [] { return true; }));
}

TEST(DecodeMemoryBudget, WaitersAreServedInTheOrderTheyCame) {
  DecodeMemoryBudget budget(100);
  Waiters w(budget);
  const size_t first = w.ask(70);
  const size_t large = w.ask(50);  // waits for the first
  const size_t small = w.ask(10);  // would fit now, but comes after the large one
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(w.outcome(large), "waiting");
  EXPECT_EQ(w.outcome(small), "waiting") << "a small decode passed a large one that came before it";
  w.release(first);
  ASSERT_TRUE(eventually([&] { return w.outcome(small) == "held"; })) << "the small waiter was never served";
  EXPECT_EQ(w.outcome(large), "held");
  EXPECT_EQ(budget.in_use(), 60u);
  EXPECT_EQ(budget.peak(), 70u);
}

TEST(DecodeMemoryBudget, AWaitEndsWhenItsRequestStopsAndTheNextInLineGoesOn) {
  DecodeMemoryBudget budget(100);
  Waiters w(budget);
  w.ask(90);
  const size_t stopped = w.ask(50);
  const size_t behind = w.ask(10);  // fits beside the first, but waits behind the second
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(w.outcome(behind), "waiting");
  w.stop(stopped);
  ASSERT_TRUE(eventually([&] { return w.outcome(stopped) == "gave up"; })) << "the stopped waiter still waits";
  ASSERT_TRUE(eventually([&] { return w.outcome(behind) == "held"; })) << "the waiter behind it was never served";
  EXPECT_EQ(budget.waiting(), 0u);
  EXPECT_EQ(budget.in_use(), 100u);
}

TEST(DecodeMemoryBudget, ADecodeLargerThanTheWholeBudgetRunsAlone) {
  DecodeMemoryBudget budget(100);
  Waiters w(budget);
  const size_t small = w.ask(10);
  const size_t huge = w.ask(250);  // waits until nothing is held
  const size_t after = w.ask(1);   // waits behind it, then for it
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(w.outcome(huge), "waiting");
  w.release(small);
  ASSERT_TRUE(eventually([&] { return w.outcome(huge) == "held"; })) << "the oversized decode never ran";
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(w.outcome(after), "waiting") << "a decode ran beside the oversized one";
  w.release(huge);
  ASSERT_TRUE(eventually([&] { return w.outcome(after) == "held"; }));
  EXPECT_EQ(budget.peak(), 250u);
}

#ifdef QV_TRACK_ALLOCATIONS
// The heap's live bytes while watching, and their peak.
std::atomic<bool> g_watching{false};
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};
void on_malloc(const volatile void*, size_t size) {
  if (!g_watching.load(std::memory_order_relaxed)) return;
  const int64_t now = g_live.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
  int64_t seen = g_peak.load(std::memory_order_relaxed);
  while (now > seen && !g_peak.compare_exchange_weak(seen, now)) {
  }
}
void on_free(const volatile void* p) {
  if (!g_watching.load(std::memory_order_relaxed) || p == nullptr) return;
  g_live.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(p)));
}
#endif

uint64_t unix_ms(std::chrono::system_clock::time_point t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

class Gallery : public ::testing::Test {
 protected:
  void SetUp() override {
    gif_ = test::make_flat_gif(1000, 1000);
    png_ = test::make_png_bomb(1000, 1000);
    for (int i = 0; i < 16; ++i) {
      names_.push_back("img" + std::to_string(i) + (i % 2 ? ".png" : ".gif"));
      const auto& b = i % 2 ? png_ : gif_;
      project_.file(names_.back(), std::string(b.begin(), b.end()));
    }
    auto config = workspace_config_for(project_.root());
    ASSERT_TRUE(config.ok());
    // The wall clock stands still until the test moves it past every deadline.
    WorkspaceServiceOptions options;
    options.clock.wall = [now = now_, late = late_] { return late->load() ? now + 1h : now; };
    service_ = new_workspace_service(std::move(*config), 0, std::move(options));
  }

  // Sends the request on the pool; the answer comes through the future.
  std::future<proto::WorkspaceResponseEnvelope> send(std::string id, proto::WorkspaceRequest op,
                                                     uint64_t deadline = ~0ULL) {
    auto done = std::make_shared<std::promise<proto::WorkspaceResponseEnvelope>>();
    auto answer = done->get_future();
    proto::WorkspaceRequestEnvelope request{std::move(id), service_->config().project_id, deadline, std::nullopt,
                                            std::move(op)};
    pool_.submit([service = service_, done, request = std::move(request)]() mutable {
      done->set_value(service->serve_workspace_request(std::move(request)));
    });
    return answer;
  }
  std::future<proto::WorkspaceResponseEnvelope> thumbnail(const std::string& name, uint64_t deadline = ~0ULL) {
    return send("read-" + name, proto::req::ReadFile{name, 1u << 20, proto::ImageVariant::Thumbnail}, deadline);
  }
  // The image of an answer that came within a generous bound, or a failure naming what it waited for.
  static proto::ImagePreview image_of(std::future<proto::WorkspaceResponseEnvelope>& answer, const std::string& what) {
    if (answer.wait_for(120s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer within 120 s to " << what;
      return {};
    }
    const auto envelope = answer.get();
    const auto* response = std::get_if<proto::WorkspaceResponse>(&envelope.result);
    const auto* file = response ? std::get_if<proto::FilePreview>(response) : nullptr;
    const auto* image = file ? std::get_if<proto::ImagePreview>(file) : nullptr;
    if (!image) {
      ADD_FAILURE() << what << " was not answered with an image";
      return {};
    }
    return *image;
  }

  // The error of an answer that came within a generous bound, or a failure naming what it waited for.
  static proto::WorkspaceError error_of(std::future<proto::WorkspaceResponseEnvelope>& answer,
                                        const std::string& what) {
    if (answer.wait_for(120s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer within 120 s to " << what;
      return {};
    }
    const auto envelope = answer.get();
    const auto* error = std::get_if<proto::WorkspaceError>(&envelope.result);
    if (!error) {
      ADD_FAILURE() << what << " was answered without an error";
      return {};
    }
    return *error;
  }

  const std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  std::shared_ptr<std::atomic<bool>> late_ = std::make_shared<std::atomic<bool>>(false);
  test::Project project_;
  std::vector<uint8_t> gif_;
  std::vector<uint8_t> png_;
  std::vector<std::string> names_;
  std::shared_ptr<WorkspaceService> service_;
  BlockingPool pool_;
};

// Each of these decodes to several MiB; all sixteen at once would hold some 200 MiB. Left a
// 32 MiB share of the process's budget, they take turns within it.
TEST_F(Gallery, SixteenThumbnailsAtOnceStayWithinTheBudget) {
  constexpr uint64_t kRoom = uint64_t{32} << 20;
  DecodeMemoryBudget& budget = process_decode_budget();
  ASSERT_EQ(budget.in_use(), 0u);
  const auto need_gif = thumbnail_decode_bytes(gif_);
  const auto need_png = thumbnail_decode_bytes(png_);
  ASSERT_TRUE(need_gif && need_png);
  ASSERT_LT(*need_gif + *need_png, kRoom) << "a GIF and a PNG fit in the room together";
  ASSERT_GT(*need_gif * 8 + *need_png * 8, 4 * kRoom) << "all sixteen would not";
  const auto rest = budget.reserve(budget.capacity() - kRoom, nullptr);
  ASSERT_TRUE(rest);
  budget.reset_peak();
#ifdef QV_TRACK_ALLOCATIONS
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  ASSERT_TRUE(installed);
  g_live = 0;
  g_peak = 0;
  g_watching = true;
#endif
  std::vector<std::future<proto::WorkspaceResponseEnvelope>> answers;
  for (const auto& name : names_) answers.push_back(thumbnail(name));
  std::vector<proto::ImagePreview> images;
  for (size_t i = 0; i < answers.size(); ++i) images.push_back(image_of(answers[i], names_[i]));
#ifdef QV_TRACK_ALLOCATIONS
  g_watching = false;
  // The room plus what the requests hold beside their decodes (the files' bytes, the answers).
  EXPECT_LT(g_peak.load(), static_cast<int64_t>(kRoom + (8u << 20)))
      << "the heap of sixteen thumbnails at once peaked at " << (g_peak.load() >> 20) << " MiB";
#endif
  for (size_t i = 0; i < images.size(); ++i) {
    EXPECT_EQ(images[i].mime, "image/jpeg") << names_[i];
    EXPECT_EQ(images[i].width, 512u) << names_[i];
    EXPECT_EQ(images[i].height, 512u) << names_[i];
  }
  EXPECT_LE(budget.peak(), budget.capacity());
  EXPECT_EQ(budget.in_use(), budget.capacity() - kRoom);
}

// A request that waits for its turn ends with its deadline or its cancellation, answered as any
// request past its deadline or cancelled is, never with the file's own bytes; the next one in
// line goes on.
TEST_F(Gallery, ARequestWaitingForMemoryEndsWithItsDeadlineOrCancellation) {
  DecodeMemoryBudget& budget = process_decode_budget();
  auto all = budget.reserve(budget.capacity(), nullptr);
  ASSERT_TRUE(all);
  auto late = thumbnail(names_[0], unix_ms(now_ + 1min));
  auto cancelled = thumbnail(names_[1]);
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 2; })) << "the two requests never waited for memory";
  *late_ = true;
  EXPECT_EQ(error_of(late, "the request past its deadline"),
            (proto::WorkspaceError{proto::WorkspaceErrorCode::Timeout, "workspace request timed out", true}));
  auto ack = send("cancel", proto::req::Cancel{"read-" + names_[1]});
  EXPECT_EQ(error_of(cancelled, "the cancelled request"),
            (proto::WorkspaceError{proto::WorkspaceErrorCode::Cancelled, "workspace request was cancelled", true}));
  EXPECT_EQ(budget.waiting(), 0u);
  // With the memory free again, the same file becomes a thumbnail.
  all.reset();
  auto again = thumbnail(names_[1]);
  EXPECT_EQ(image_of(again, "the request after them").mime, "image/jpeg");
}

}  // namespace decode_budget_test
}  // namespace qv::workspace
