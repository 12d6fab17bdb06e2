/*
 * threads_vs_processes: is it the process or the machine that keeps the
 * statistics routines from scaling over the cores?
 *
 * N workers each combine their own share of a stack (frames x columns
 * float32, by default 15 x 2048*2048 in all) along the frame axis with
 * arrmedsigclip, and, for the read floor, sum the same share once. The
 * workers are first N threads of this process, then N processes; in both
 * cases each worker allocates and first touches its own share (so that pages
 * are placed as they would be for a process of its own) and calls the
 * library on contiguous blocks, without Python and without copies. The only
 * difference is the shared address space. Times are medians over the runs;
 * wall time is from the common start to the last worker's end.
 *
 *   cc -O2 -pthread bench/threads_vs_processes.c -o threads_vs_processes -ldl
 *   ./threads_vs_processes build-bench/libslitkit.so [workers] [runs] [frames] [columns]
 *
 * The library is loaded by name (dlopen), as a host loads it.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <math.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

typedef int32_t IDL_LONG;
typedef IDL_LONG (*entry_fn)(int, void **);

enum { MAX_WORKERS = 256, BLOCKS_PER_WORKER = 4 };

/* Shared between the workers (in MAP_SHARED memory, so that processes see it). */
struct shared {
  atomic_int ready; /* workers that have their data */
  atomic_int go;    /* run number released, or -1 to stop */
  atomic_int done;  /* workers finished with the current run */
  double start[MAX_WORKERS], end[MAX_WORKERS];
  long minflt[MAX_WORKERS];
  double sink[MAX_WORKERS];
};

static entry_fn arrmedsigclip;
static struct shared *sh;
static int nworkers, nframes;
static long ncols;
static int reading; /* 1: sum the share, 0: arrmedsigclip */

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

static long minflt_self(int threads) {
  struct rusage r;
  getrusage(threads ? RUSAGE_THREAD : RUSAGE_SELF, &r);
  return r.ru_minflt;
}

/* Sky-like values with a few outliers (deterministic per worker). */
static void fill(float *x, long n, unsigned seed) {
  uint64_t s = 0x9e3779b97f4a7c15ull * (seed + 1);
  for (long i = 0; i < n; i++) {
    double u = 0.0;
    for (int k = 0; k < 4; k++) {
      s = s * 6364136223846793005ull + 1442695040888963407ull;
      u += (double)(s >> 11) / 9007199254740992.0;
    }
    x[i] = (float)(1000.0 + 30.0 * 1.732 * (u - 2.0));
    if ((s >> 20) % 500 == 0) x[i] += 3e4f;
  }
}

static void work(int w, const float *x, float *out, long cols) {
  if (reading) {
    /* 16 independent sums, so that the adds keep up with the memory */
    float acc[16] = {0};
    const long n = cols * nframes;
    long i = 0;
    for (; i + 16 <= n; i += 16)
      for (int k = 0; k < 16; k++) acc[k] += x[i + k];
    for (; i < n; i++) acc[0] += x[i];
    double total = 0.0;
    for (int k = 0; k < 16; k++) total += acc[k];
    sh->sink[w] += total;
    return;
  }
  for (int b = 0; b < BLOCKS_PER_WORKER; b++) {
    const long c0 = cols * b / BLOCKS_PER_WORKER, c1 = cols * (b + 1) / BLOCKS_PER_WORKER;
    IDL_LONG ndim = 2, dims[2] = {(IDL_LONG)(c1 - c0), (IDL_LONG)nframes}, dim = 2, maxiter = 10;
    float lo = 3.0f, hi = 3.0f, gain = 1.5f, rn = 4.0f;
    /* block b of this worker's share: columns c0..c1-1 of every frame, copied
       once at set-up into a contiguous array of its own */
    const float *blk = x + c0 * nframes;
    void *argv[10] = {&ndim, dims, (void *)blk, &dim, &lo, &hi, &maxiter, &gain, &rn, out + c0};
    arrmedsigclip(10, argv);
  }
}

static void *worker(void *arg) {
  const int w = (int)(intptr_t)arg;
  const int threads = sh->go == -2;
  const long c0 = ncols * w / nworkers, c1 = ncols * (w + 1) / nworkers, cols = c1 - c0;
  float *x = malloc(sizeof(float) * (size_t)(cols * nframes));
  float *out = malloc(sizeof(float) * (size_t)cols);
  if (!x || !out) {
    fprintf(stderr, "threads_vs_processes: out of memory\n");
    exit(1);
  }
  /* blocks laid out one after the other, each frames x its columns */
  for (int b = 0; b < BLOCKS_PER_WORKER; b++) {
    const long b0 = cols * b / BLOCKS_PER_WORKER, b1 = cols * (b + 1) / BLOCKS_PER_WORKER;
    fill(x + b0 * nframes, (b1 - b0) * nframes, (unsigned)(w * BLOCKS_PER_WORKER + b));
  }
  memset(out, 0, sizeof(float) * (size_t)cols);
  atomic_fetch_add(&sh->ready, 1);
  for (int run = 0;; run++) {
    int g;
    while ((g = atomic_load(&sh->go)) != run && g != -1) sched_yield();
    if (g == -1) break;
    const long f0 = minflt_self(threads);
    sh->start[w] = now();
    work(w, x, out, cols);
    sh->end[w] = now();
    sh->minflt[w] = minflt_self(threads) - f0;
    atomic_fetch_add(&sh->done, 1);
  }
  free(out);
  free(x);
  return NULL;
}

static int cmp(const void *a, const void *b) {
  const double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

/* Median wall time of `runs` runs with the workers started as threads or processes. */
static double measure(int threads, int runs, long *faults) {
  memset(sh, 0, sizeof *sh);
  atomic_store(&sh->go, threads ? -2 : -3);
  pthread_t tid[MAX_WORKERS];
  pid_t pid[MAX_WORKERS];
  for (int w = 0; w < nworkers; w++) {
    if (threads) {
      pthread_create(&tid[w], NULL, worker, (void *)(intptr_t)w);
    } else if ((pid[w] = fork()) == 0) {
      worker((void *)(intptr_t)w);
      _exit(0);
    }
  }
  while (atomic_load(&sh->ready) < nworkers) sched_yield();
  double times[64];
  *faults = 0;
  for (int r = 0; r < runs; r++) {
    atomic_store(&sh->done, 0);
    atomic_store(&sh->go, r);
    while (atomic_load(&sh->done) < nworkers) sched_yield();
    double t0 = sh->start[0], t1 = sh->end[0];
    for (int w = 1; w < nworkers; w++) {
      if (sh->start[w] < t0) t0 = sh->start[w];
      if (sh->end[w] > t1) t1 = sh->end[w];
    }
    times[r] = t1 - t0;
    for (int w = 0; w < nworkers; w++) *faults += sh->minflt[w];
  }
  atomic_store(&sh->go, -1);
  for (int w = 0; w < nworkers; w++) {
    if (threads) pthread_join(tid[w], NULL);
    else waitpid(pid[w], NULL, 0);
  }
  qsort(times, (size_t)runs, sizeof times[0], cmp);
  return times[runs / 2];
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s LIBRARY [workers] [runs] [frames] [columns]\n", argv[0]);
    return 2;
  }
  void *lib = dlopen(argv[1], RTLD_NOW);
  if (!lib || !(arrmedsigclip = (entry_fn)dlsym(lib, "arrmedsigclip"))) {
    fprintf(stderr, "threads_vs_processes: %s: %s\n", argv[1], dlerror());
    return 1;
  }
  cpu_set_t set;
  const int ncpu = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  nworkers = argc > 2 ? atoi(argv[2]) : ncpu;
  int runs = argc > 3 ? atoi(argv[3]) : 7;
  nframes = argc > 4 ? atoi(argv[4]) : 15;
  ncols = argc > 5 ? atol(argv[5]) : 2048L * 2048L;
  if (nworkers < 1 || nworkers > MAX_WORKERS || runs < 1 || runs > 64 || nframes < 1 || ncols < nworkers) {
    fprintf(stderr, "threads_vs_processes: bad arguments\n");
    return 2;
  }
  sh = mmap(NULL, sizeof *sh, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (sh == MAP_FAILED) return 1;
  printf("%d x %ld float32 (%.0f MB), %d workers of %d CPUs, median of %d runs\n", nframes, ncols,
         4.0 * nframes * (double)ncols / 1e6, nworkers, ncpu, runs);
  printf("%-14s %10s %10s %10s %10s %8s\n", "work", "1 worker", "threads", "processes", "thr/proc", "faults");
  double read1 = 0.0, readt = 0.0, readp = 0.0;
  for (reading = 1; reading >= 0; reading--) {
    const int n = nworkers;
    long f1, ft, fp;
    nworkers = 1;
    const double t1 = measure(1, runs, &f1);
    nworkers = n;
    /* threads, processes, threads again: both see the same state of a
       shared machine, and the two thread runs show how much it drifted */
    long f2;
    const double ta = measure(1, runs, &ft);
    const double tp = measure(0, runs, &fp);
    const double tb = measure(1, runs, &f2);
    const double tt = ta < tb ? ta : tb;
    printf("%-14s %8.1fms %8.1fms %8.1fms %10.2f %8ld\n", reading ? "read (sum)" : "arrmedsigclip", 1e3 * t1,
           1e3 * tt, 1e3 * tp, tt / tp, (ft + fp) / runs);
    printf("%-14s %10s %9.1fx %9.1fx\n", "", "speed-up", t1 / tt, t1 / tp);
    if (reading) {
      read1 = t1;
      readt = tt;
      readp = tp;
    } else {
      printf("%-14s %9.1fx %9.1fx %9.1fx\n", "x read", t1 / read1, tt / readt, tp / readp);
    }
  }
  return 0;
}
