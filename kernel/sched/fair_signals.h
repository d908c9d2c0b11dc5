// The fair class's load and utilisation signals: feeding an entity's and
// its queue's load-tracking records, attaching and detaching a task's
// contribution, the deferred removal of departed load, the utilisation
// estimate and the per-CPU utilisation that placement reads.
#pragma once

#include "fair.h"

namespace tarvo {

struct run_queue;
struct task_struct;

// Update flags.
constexpr int UPDATE_TG = 0x1;
constexpr int DO_ATTACH = 0x4;
constexpr int DO_DETACH = 0x8;

void fair_update_load_avg(fair_rq* q, fair_entity* e, int flags);
void fair_attach_load(fair_rq* q, fair_entity* e);
void fair_detach_load(fair_rq* q, fair_entity* e);
// Leaves e's load in q's removed record, for a queue not locked here.
void fair_remove_load(fair_entity* e, fair_rq* q);
// A reweight: the queue's share of e's load out, then back in at e's new weight.
void fair_load_contribution_sub(fair_rq* q, fair_entity* e);
void fair_load_contribution_reweight(fair_rq* q, fair_entity* e);

void fair_util_est_enqueue(fair_rq* q, const task_struct* p);
void fair_util_est_dequeue(fair_rq* q, const task_struct* p);
void fair_util_est_update(run_queue* rq, task_struct* p);

[[nodiscard]] unsigned long fair_cpu_util(int cpu, const task_struct* p, bool boost);
[[nodiscard]] unsigned long fair_effective_util(int cpu, unsigned long fair_util, unsigned long* min,
						unsigned long* max);
[[nodiscard]] bool fair_util_fits_capacity(unsigned long util, unsigned long capacity);
void fair_update_misfit(task_struct* p, run_queue* rq);
void fair_set_max_allowed_capacity(task_struct* p);

} // namespace tarvo
