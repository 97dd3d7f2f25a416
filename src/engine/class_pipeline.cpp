// The overlapped class run. A stage's classes are cut into jobs: spans of a
// class's candidates that fill about one launch after sieving. Sieve threads
// take the jobs in stage order, each sieving into a free candidate buffer of a
// pool with its own sieve context; the main thread starts the sieved jobs in
// the same order (at most num_streams kernels in flight), each kernel
// reporting into the result buffer of its class, and reads a class's result
// once its last kernel has finished. What a job contains depends only on the
// class, the span and SievePrimes, never on which thread sieved it or when.
//
// The main thread sleeps on one condition variable; the sieve threads and the
// completion callbacks of the kernels and result reads wake it.
#include "engine/class_pipeline.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "diagnostics/timer.h"
#include "engine/candidates.h"
#include "engine/class_run.h"
#include "engine/kernel_table.h"
#include "opencl/cl_errors.h"
#include "opencl/device.h"
#include "platform/platform.h"
#include "sieve/cpu_sieve.h"

namespace {

// The CPU sieve steps k by 4620 within a class.
constexpr unsigned CLASS_STEP = NUM_CLASSES_MORE;
// A job spans whole segments whose expected survivors fill this share of a
// launch; the count of a span varies by well under a percent, so the rest
// almost never spills into a second launch.
constexpr double JOB_FILL = 0.92;
// Sieve threads at most. At 2^60 with SievePrimes 25000 on an AMD EPYC Zen 5
// one thread sieves a class in about 1 ms while fifteen cores test it in
// about 0.3 ms; beyond a few threads they only take turns with the kernels.
constexpr unsigned MAX_SIEVE_THREADS = 8;
// Classes in flight at most (each holds a result buffer).
constexpr unsigned MAX_CLASSES_IN_FLIGHT = 16;

constexpr int JOB_QUEUED = 0; // waiting for a sieve thread
constexpr int JOB_TAKEN = 1;  // being sieved
constexpr int JOB_SIEVED = 2; // survivors in its buffer (and spill)

struct job_t {
  unsigned cls;     // index into the class ring (sequence number)
  uint64_t k_start; // k of the span's first candidate
  uint32_t bits;    // candidates k_start + 4620 j, j < bits
  unsigned sieve_primes;
  int buffer;                  // pool buffer sieved into
  unsigned count = 0;          // survivors in the buffer
  std::vector<unsigned> spill; // survivors beyond the buffer's capacity
  size_t spill_done = 0;       // of them already launched
  bool buffer_launched = false;
  std::atomic<int> state{JOB_QUEUED};
};

struct class_entry {
  unsigned seq; // position in the stage run
  int number;   // class number
  uint64_t k_start;
  unsigned sieve_primes;
  int slot;        // result buffer
  cl_event zeroed; // the slot's clearing; every upload of the class waits for it
  cl_event read;   // the slot's read-back, once the class's kernels are done
  bool all_jobs_made;
  unsigned jobs_open; // jobs made and not yet launched in full
  unsigned launches;
  unsigned launches_done;
  uint64_t candidates;
};

struct launch_t {
  int buffer;
  unsigned cls_seq;
  cl_event upload;
  cl_event done;
};

struct result_slot {
  unsigned *host;
  cl_mem device;
  bool used;
};

struct plan_t {
  bool active = false;
  unsigned exponent = 0;
  int bit_min = 0, bit_max = 0;
  int kernel = 0;
  uint64_t k_base = 0, k_max = 0;
  int first_class = 0, last_class = -1;
};

plan_t plan;

// Shared with the sieve threads and the callbacks, under `lock`.
std::mutex lock;
std::condition_variable wake_main;    // something finished
std::condition_variable wake_sievers; // a job is queued, or stop
std::atomic<uint64_t> generation{0};  // counts the events that wake the main thread
std::deque<job_t *> queued_jobs;
bool stop_sievers = false;

// Owned by the main thread.
bool resources = false;
std::vector<std::thread> sievers;
std::vector<sieve_context *> contexts;
std::vector<unsigned *> pool_host;
std::vector<cl_mem> pool_device;
std::vector<bool> pool_free;
unsigned pool_capacity = 0;
std::vector<result_slot> slots;
std::deque<job_t *> jobs;        // made, not yet launched in full, in stage order
std::deque<class_entry> classes; // in flight, in stage order
std::vector<launch_t> in_flight;
unsigned next_seq = 0;
unsigned sieve_threads_wanted = 0; // 0: from the CPUs

// Where the next job starts.
struct generator_t {
  bool done = true; // no more jobs for this stage
  int number = 0;   // class of the next job
  uint64_t k_start = 0;
  uint64_t bits = 0; // candidates of that class
  uint64_t next_bit = 0;
  bool class_open = false; // its class entry exists
  uint32_t span = 0;
  unsigned span_primes = 0; // SievePrimes the span was computed for
} gen;

void signal_main(void)
{
  {
    std::lock_guard<std::mutex> guard(lock);
    generation++;
  }
  wake_main.notify_all();
}

void CL_CALLBACK on_complete(cl_event, cl_int, void *)
{
  signal_main();
}

// Not every runtime calls back (Wine's OpenCL refuses clSetEventCallback):
// once one has refused, the main thread looks again every millisecond rather
// than sleeping until a wake-up that would never come.
std::atomic<bool> callbacks_refused{false};
constexpr auto POLL_WITHOUT_CALLBACKS = std::chrono::milliseconds(1);

void wake_main_on_completion(cl_event event)
{
  if (clSetEventCallback(event, CL_COMPLETE, on_complete, NULL) != CL_SUCCESS)
    callbacks_refused.store(true);
}

void sieve_thread(sieve_context *ctx)
{
  for (;;) {
    job_t *job;
    {
      std::unique_lock<std::mutex> guard(lock);
      wake_sievers.wait(guard, [] { return stop_sievers || !queued_jobs.empty(); });
      if (stop_sievers)
        return;
      job = queued_jobs.front();
      queued_jobs.pop_front();
      job->state.store(JOB_TAKEN);
    }
    job->count = sieve_range(ctx, job->k_start, job->sieve_primes, job->bits,
                             pool_host[(size_t)job->buffer], pool_capacity, &job->spill);
    job->state.store(JOB_SIEVED, std::memory_order_release);
    signal_main();
  }
}

unsigned cpus_of_this_thread(void)
{
  return os_cpus_of_this_thread();
}

class_entry *class_by_seq(unsigned seq)
{
  for (class_entry &c : classes)
    if (c.seq == seq)
      return &c;
  return nullptr;
}

int take_free_buffer(void)
{
  for (size_t b = 0; b < pool_free.size(); b++)
    if (pool_free[b]) {
      pool_free[b] = false;
      return (int)b;
    }
  return -1;
}

void release_resources(void)
{
  {
    std::lock_guard<std::mutex> guard(lock);
    stop_sievers = true;
  }
  wake_sievers.notify_all();
  for (std::thread &t : sievers)
    t.join();
  sievers.clear();
  stop_sievers = false;
  for (sieve_context *c : contexts)
    sieve_context_free(c);
  contexts.clear();
  for (cl_mem m : pool_device)
    if (m != NULL)
      clReleaseMemObject(m);
  for (unsigned *h : pool_host)
    free(h);
  pool_device.clear();
  pool_host.clear();
  pool_free.clear();
  for (result_slot &s : slots) {
    if (s.device != NULL)
      clReleaseMemObject(s.device);
    free(s.host);
  }
  slots.clear();
  resources = false;
}

int create_resources(const mystuff_t *ms)
{
  const unsigned threads =
      sieve_threads_wanted > 0 ? sieve_threads_wanted : sieve_thread_count(cpus_of_this_thread());
  const unsigned buffers = ms->num_streams + threads + 2;
  pool_capacity = ms->threads_per_grid;
  cl_int status;
  for (unsigned b = 0; b < buffers; b++) {
    // One spare word, as in the stream buffers.
    unsigned *h = (unsigned *)calloc((size_t)pool_capacity + 1, sizeof(unsigned));
    if (h == NULL) {
      printf("ERROR: malloc(sieve buffer %u) failed\n", b);
      return RET_ERROR;
    }
    pool_host.push_back(h);
    cl_mem d = clCreateBuffer(context, CL_MEM_READ_ONLY | CL_MEM_USE_HOST_PTR,
                              (size_t)pool_capacity * sizeof(unsigned), h, &status);
    if (status != CL_SUCCESS) {
      report_cl_error(stdout, status, "clCreateBuffer (sieve buffer %u) \n", b);
      return RET_ERROR;
    }
    pool_device.push_back(d);
    pool_free.push_back(true);
  }
  for (unsigned s = 0; s < MAX_CLASSES_IN_FLIGHT; s++) {
    result_slot slot{(unsigned *)calloc(RES_WORDS + 1, sizeof(unsigned)), NULL, false};
    if (slot.host == NULL) {
      printf("ERROR: malloc(h_RES) failed\n");
      return RET_ERROR;
    }
    slot.device = clCreateBuffer(context, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR,
                                 RES_WORDS * sizeof(unsigned), slot.host, &status);
    slots.push_back(slot);
    if (status != CL_SUCCESS) {
      slots.back().device = NULL;
      report_cl_error(stdout, status, "clCreateBuffer (d_RES)\n");
      return RET_ERROR;
    }
  }
  for (unsigned t = 0; t < threads; t++) {
    sieve_context *c = sieve_context_create();
    if (c == nullptr) {
      fprintf(stderr, "ERROR: out of memory\n");
      return RET_ERROR;
    }
    contexts.push_back(c);
  }
  for (sieve_context *c : contexts)
    sievers.emplace_back(sieve_thread, c);
  resources = true;
  return 0;
}

void release_class(class_entry &c)
{
  if (c.zeroed != NULL)
    clReleaseEvent(c.zeroed);
  if (c.read != NULL)
    clReleaseEvent(c.read);
  slots[(size_t)c.slot].used = false;
}

// Waits for everything in flight and forgets it; the generator restarts at
// the next request.
void drop_all(void)
{
  {
    std::lock_guard<std::mutex> guard(lock);
    for (job_t *j : queued_jobs)
      j->state.store(JOB_SIEVED); // never taken now
    queued_jobs.clear();
  }
  for (job_t *j : jobs) {
    std::unique_lock<std::mutex> guard(lock);
    wake_main.wait(guard, [j] { return j->state.load() == JOB_SIEVED; });
  }
  for (launch_t &l : in_flight) {
    clWaitForEvents(1, &l.done);
    clReleaseEvent(l.done);
    clReleaseEvent(l.upload);
    pool_free[(size_t)l.buffer] = true;
  }
  in_flight.clear();
  for (class_entry &c : classes) {
    if (c.read != NULL)
      clWaitForEvents(1, &c.read);
    if (c.zeroed != NULL)
      clWaitForEvents(1, &c.zeroed);
    release_class(c);
  }
  classes.clear();
  for (job_t *j : jobs) {
    if (!j->buffer_launched)
      pool_free[(size_t)j->buffer] = true;
    delete j;
  }
  jobs.clear();
  gen.done = true;
}

// Sets the generator to the start of class `number`, or with skip_dead of
// the first live class from there on (or past the stage).
void generator_at(int number, bool skip_dead)
{
  while (skip_dead && number <= plan.last_class &&
         !class_is_live(number, plan.exponent, plan.k_base))
    number++;
  gen.done = number > plan.last_class;
  if (gen.done)
    return;
  gen.number = number;
  gen.k_start = plan.k_base + (uint64_t)number;
  // At least one candidate, as in a class of its own.
  const uint64_t k_last = plan.k_max > gen.k_start ? plan.k_max : gen.k_start + 1;
  gen.bits = (k_last - gen.k_start) / CLASS_STEP + 1;
  gen.next_bit = 0;
  gen.class_open = false;
}

// The span of a job for SievePrimes `primes`: whole segments whose expected
// survivors fill JOB_FILL of a launch.
uint32_t job_span(unsigned primes)
{
  if (gen.span_primes != primes) {
    const double survivors = SIEVE_SIZE * sieve_survivor_share(primes);
    double segments = JOB_FILL * pool_capacity / survivors;
    segments = std::max(1.0, std::min(segments, 4096.0));
    gen.span = (uint32_t)segments * SIEVE_SIZE;
    gen.span_primes = primes;
  }
  return gen.span;
}

// Makes jobs while a buffer (and, for a new class, a result buffer) is
// free. Returns true when it made one.
bool make_jobs(const mystuff_t *ms, int *error)
{
  bool made = false;
  while (!gen.done) {
    if (!gen.class_open) {
      if (classes.size() >= MAX_CLASSES_IN_FLIGHT)
        break;
      int slot = -1;
      for (size_t s = 0; s < slots.size(); s++)
        if (!slots[s].used) {
          slot = (int)s;
          break;
        }
      if (slot < 0)
        break;
      class_entry c{};
      c.seq = next_seq++;
      c.number = gen.number;
      c.k_start = gen.k_start;
      c.sieve_primes = ms->sieve_primes;
      c.slot = slot;
      static const unsigned zeros[RES_WORDS] = {0};
      cl_int status = clEnqueueWriteBuffer(queue, slots[(size_t)slot].device, CL_FALSE, 0,
                                           RES_WORDS * sizeof(unsigned), zeros, 0, NULL, &c.zeroed);
      if (status != CL_SUCCESS) {
        report_cl_error(stdout, status, "Copying h_RES(clEnqueueWriteBuffer)\n");
        *error = 1;
        return made;
      }
      slots[(size_t)slot].used = true;
      sieve_prepare(plan.exponent, c.sieve_primes);
      classes.push_back(c);
      gen.class_open = true;
    }
    // The last free buffer stays for the survivors that spill past a
    // launch: without it, jobs made ahead could hold every buffer while the
    // job in front waits for one with nothing left in flight to free it.
    if (std::count(pool_free.begin(), pool_free.end(), true) < 2)
      break;
    const int buffer = take_free_buffer();
    class_entry &c = classes.back();
    const uint64_t span = job_span(c.sieve_primes);
    job_t *j = new job_t;
    j->cls = c.seq;
    j->k_start = gen.k_start + CLASS_STEP * gen.next_bit;
    j->bits = (uint32_t)std::min<uint64_t>(span, gen.bits - gen.next_bit);
    j->sieve_primes = c.sieve_primes;
    j->buffer = buffer;
    gen.next_bit += j->bits;
    c.jobs_open++;
    jobs.push_back(j);
    {
      std::lock_guard<std::mutex> guard(lock);
      queued_jobs.push_back(j);
    }
    wake_sievers.notify_one();
    made = true;
    if (gen.next_bit >= gen.bits) {
      c.all_jobs_made = true;
      generator_at(gen.number + 1, true);
    }
  }
  return made;
}

// Uploads `n` candidates of buffer b (from k_base) and starts the kernel on
// them for class c.
int launch(mystuff_t *ms, int b, unsigned n, uint64_t k_base, class_entry &c,
           const class_launch_values *lv)
{
  const unsigned granule = launch_granule(plan.kernel);
  const unsigned size = pad_batch(pool_host[(size_t)b], n, granule, ms->exponent, k_base);
  launch_t l{b, c.seq, NULL, NULL};
  cl_int status =
      clEnqueueWriteBuffer(queue, pool_device[(size_t)b], CL_FALSE, 0, size * sizeof(unsigned),
                           pool_host[(size_t)b], 1, &c.zeroed, &l.upload);
  if (status != CL_SUCCESS) {
    report_cl_error(stdout, status, "Copying h_ktab(clEnqueueWriteBuffer)\n");
    return RET_ERROR;
  }
  if (run_kernel_on(ms, plan.kernel, b, pool_device[(size_t)b], l.upload, &l.done, k_base, lv,
                    size, slots[(size_t)c.slot].device) != 0) {
    report_cl_error(stderr, 1, "Starting kernel %s. (run_kernel)\n",
                    kernel_table[plan.kernel].name);
    clReleaseEvent(l.upload);
    return RET_ERROR;
  }
  wake_main_on_completion(l.done);
  in_flight.push_back(l);
  c.launches++;
  c.candidates += n;
  return 0;
}

// Starts the sieved jobs in order while the device takes more. Returns 1
// when it started something, RET_ERROR on failure.
int launch_jobs(mystuff_t *ms, const class_launch_values *lv)
{
  int started = 0;
  while (!jobs.empty() && in_flight.size() < ms->num_streams) {
    job_t *j = jobs.front();
    if (j->state.load(std::memory_order_acquire) != JOB_SIEVED)
      break;
    class_entry *c = class_by_seq(j->cls);
    if (!j->buffer_launched) {
      j->buffer_launched = true;
      if (j->count > 0) {
        if (launch(ms, j->buffer, j->count, j->k_start, *c, lv) != 0)
          return RET_ERROR;
        started = 1;
      } else {
        pool_free[(size_t)j->buffer] = true;
      }
    } else if (j->spill_done < j->spill.size()) {
      // Survivors beyond one launch: the rest goes through other buffers.
      const int b = take_free_buffer();
      if (b < 0)
        break;
      const size_t n = std::min<size_t>(pool_capacity, j->spill.size() - j->spill_done);
      memcpy(pool_host[(size_t)b], j->spill.data() + j->spill_done, n * sizeof(unsigned));
      j->spill_done += n;
      if (launch(ms, b, (unsigned)n, j->k_start, *c, lv) != 0)
        return RET_ERROR;
      started = 1;
    }
    if (j->buffer_launched && j->spill_done == j->spill.size()) {
      c->jobs_open--;
      jobs.pop_front();
      delete j;
    }
  }
  return started;
}

// Retires finished kernels. Returns 1 when one finished, RET_ERROR on a
// failed kernel.
int retire_launches(void)
{
  int retired = 0;
  for (size_t i = 0; i < in_flight.size();) {
    launch_t &l = in_flight[i];
    cl_int exec_status;
    cl_int status = clGetEventInfo(l.done, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(exec_status),
                                   &exec_status, NULL);
    if (status != CL_SUCCESS) {
      report_cl_error(stderr, status, "Querying event %d. (clGetEventInfo)\n", l.buffer);
      return RET_ERROR;
    }
    if (exec_status > 0) {
      i++;
      continue;
    }
    clReleaseEvent(l.done);
    clReleaseEvent(l.upload);
    if (exec_status < 0) {
      report_cl_error(stderr, exec_status, "during execution of block %u in h_ktab[%d]\n",
                      class_by_seq(l.cls_seq)->launches, l.buffer);
      in_flight.erase(in_flight.begin() + (long)i);
      return RET_ERROR;
    }
    pool_free[(size_t)l.buffer] = true;
    class_by_seq(l.cls_seq)->launches_done++;
    in_flight.erase(in_flight.begin() + (long)i);
    retired = 1;
  }
  return retired;
}

} // namespace

unsigned sieve_thread_count(unsigned cpus)
{
  const unsigned wanted = cpus > 1 ? cpus / 2 : 1;
  return std::min(wanted, MAX_SIEVE_THREADS);
}

void class_pipeline_sieve_threads(unsigned n)
{
  sieve_threads_wanted = n;
}

void class_pipeline_begin(const mystuff_t *ms, int kernel, uint64_t k_base, uint64_t k_max,
                          int first_class, int last_class)
{
  class_pipeline_end();
  plan.active = true;
  plan.exponent = ms->exponent;
  plan.bit_min = ms->bit_min;
  plan.bit_max = ms->bit_max_stage;
  plan.kernel = kernel;
  plan.k_base = k_base;
  plan.k_max = k_max;
  plan.first_class = first_class;
  plan.last_class = last_class;
  gen = generator_t{};
}

void class_pipeline_end(void)
{
  if (resources) {
    drop_all();
    release_resources();
  }
  plan = plan_t{};
}

bool class_pipeline_active(void)
{
  return plan.active;
}

bool class_pipeline_covers(const mystuff_t *ms, uint64_t k_min, uint64_t k_max, int kernel)
{
  if (!plan.active || ms->sieve_on_gpu || ms->exponent != plan.exponent ||
      ms->bit_min != plan.bit_min || ms->bit_max_stage != plan.bit_max || kernel != plan.kernel ||
      k_max != plan.k_max || k_min < plan.k_base + (uint64_t)plan.first_class)
    return false;
  const uint64_t c = k_min - plan.k_base;
  return c <= (uint64_t)plan.last_class;
}

int class_pipeline_run(mystuff_t *ms, uint64_t k_min, const class_launch_values *lv,
                       pipeline_class_stats *stats)
{
  *stats = pipeline_class_stats{};
  if (!resources && create_resources(ms) != 0) {
    release_resources();
    return RET_ERROR;
  }
  const int number = (int)(k_min - plan.k_base);
  // A class other than the one prepared (the caller skipped classes): what
  // was done ahead is dropped.
  if (classes.empty() || classes.front().number != number) {
    drop_all();
    generator_at(number, false);
  }

  int error = 0;
  for (;;) {
    const uint64_t seen = generation.load();
    int progress = retire_launches();
    if (progress == RET_ERROR)
      return RET_ERROR;

    class_entry *head = classes.empty() ? nullptr : &classes.front();
    if (head != nullptr && head->all_jobs_made && head->jobs_open == 0 &&
        head->launches_done == head->launches) {
      if (head->read == NULL) {
        result_slot &slot = slots[(size_t)head->slot];
        cl_int status =
            clEnqueueReadBuffer(queue, slot.device, CL_FALSE, 0, RES_WORDS * sizeof(unsigned),
                                slot.host, 1, &head->zeroed, &head->read);
        if (status != CL_SUCCESS) {
          report_cl_error(stdout, status, "clEnqueueReadBuffer RES failed.\n");
          return RET_ERROR;
        }
        wake_main_on_completion(head->read);
        clFlush(queue);
        progress = 1;
      } else {
        cl_int read_status;
        cl_int status = clGetEventInfo(head->read, CL_EVENT_COMMAND_EXECUTION_STATUS,
                                       sizeof(read_status), &read_status, NULL);
        if (status != CL_SUCCESS || read_status < 0) {
          report_cl_error(stdout, status != CL_SUCCESS ? status : read_status,
                          "clEnqueueReadBuffer RES failed.\n");
          return RET_ERROR;
        }
        if (read_status == CL_COMPLETE) {
          memcpy(ms->h_RES, slots[(size_t)head->slot].host, RES_WORDS * sizeof(unsigned));
          stats->launches = head->launches;
          stats->candidates = head->candidates;
          stats->sieve_primes = head->sieve_primes;
          release_class(*head);
          classes.pop_front();
          // Keep the pipeline full before the caller's bookkeeping.
          make_jobs(ms, &error);
          if (launch_jobs(ms, lv) == RET_ERROR || error)
            return RET_ERROR;
          return 0;
        }
      }
    }

    const int started = launch_jobs(ms, lv);
    if (started == RET_ERROR)
      return RET_ERROR;
    progress |= started;
    if (make_jobs(ms, &error))
      progress = 1;
    if (error)
      return RET_ERROR;
    if (progress)
      continue;

    // Nothing to do until a sieve thread, a kernel or a read finishes. With
    // the device full and the next job sieved, the device is the bottleneck.
    const bool device_bound = in_flight.size() >= ms->num_streams && !jobs.empty() &&
                              jobs.front()->state.load() == JOB_SIEVED;
    my_timeval t0;
    timer_init(&t0);
    {
      std::unique_lock<std::mutex> guard(lock);
      const auto woken = [seen] { return generation.load() != seen; };
      if (callbacks_refused.load())
        wake_main.wait_for(guard, POLL_WITHOUT_CALLBACKS, woken);
      else
        wake_main.wait(guard, woken);
    }
    if (device_bound)
      stats->wait_us += timer_diff(&t0);
  }
}
