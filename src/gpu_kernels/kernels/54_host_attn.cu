// The device side of the host-attention mailbox: ha_post copies a request's
// query rows and positions into mapped host memory and publishes it, ha_wait
// holds the stream until the CPU has answered. Control words: 0 the request
// sequence (written last, after a system-wide fence), 4 and 5 the task's
// address (low half first), 16 the done sequence the CPU writes. `seq` is a
// device word holding the last request's sequence.

KERNEL __launch_bounds__(256) void ha_post(const float* q, const int* step, float* mq, int* ms, int nq, int ns,
                                           u32* words, u32* seq, u64 task) {
  for (int i = threadIdx.x; i < nq; i += blockDim.x) mq[i] = q[i];
  for (int i = threadIdx.x; i < ns; i += blockDim.x) ms[i] = step[i];
  __threadfence_system();
  __syncthreads();
  if (threadIdx.x == 0) {
    const u32 s = seq[0] + 1;
    seq[0] = s;
    words[4] = (u32)task;
    words[5] = (u32)(task >> 32);
    __threadfence_system();
    *(volatile u32*)words = s;
  }
}

// One warp: lane 0 polls the done word, 64 ns between polls; after 2^28
// polls without an answer (the CPU side is gone) the kernel traps.
KERNEL __launch_bounds__(32) void ha_wait(const u32* words, const u32* seq) {
  if (threadIdx.x == 0) mailbox_poll(words + 16, seq[0], 1u << 28, 64);
  __syncwarp();
}
