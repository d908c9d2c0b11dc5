// Address-space set-up and the mmap lock with its write epoch.
//
// The write epoch moves when the write side is taken and again when it is
// released or downgraded, so that every area stamped under one hold counts
// as write-locked until that hold ends.
#include <tarvo/mm.h>

namespace tarvo {

void mm_record_init(mm_struct* mm)
{
	*mm = mm_struct{};
	// In RCU mode: page faults look areas up under rcu_read_lock alone, so
	// replaced tree nodes must outlive those readers.
	mt_init_flags(&mm->area_tree, mt_flag::gap_tracking | mt_flag::lock_external | mt_flag::rcu_mode);
	__init_rwsem(&mm->mmap_lock, "&mm->mmap_lock", nullptr);
	spin_lock_init(&mm->tables_lock);
	mm->task_size = TASK_SIZE_64;
	mm->search_base = TASK_SIZE_64;
	mm->flags = 1UL << mmf::top_down;
	mm->space_users = 1;
}

namespace {
void epoch_advance(mm_struct* mm) { WRITE_ONCE(mm->write_epoch, mm->write_epoch + 1); }
} // namespace

void mmap_write_lock(mm_struct* mm)
{
	down_write(&mm->mmap_lock);
	epoch_advance(mm);
}

int mmap_write_lock_killable(mm_struct* mm)
{
	int err = down_write_killable(&mm->mmap_lock);
	if (err)
		return err;
	epoch_advance(mm);
	return 0;
}

void mmap_write_unlock(mm_struct* mm)
{
	epoch_advance(mm);
	up_write(&mm->mmap_lock);
}

void mmap_write_downgrade(mm_struct* mm)
{
	epoch_advance(mm);
	downgrade_write(&mm->mmap_lock);
}

void mmap_read_lock(mm_struct* mm) { down_read(&mm->mmap_lock); }

int mmap_read_lock_killable(mm_struct* mm) { return down_read_killable(&mm->mmap_lock); }

bool mmap_read_trylock(mm_struct* mm) { return down_read_trylock(&mm->mmap_lock) != 0; }

void mmap_read_unlock(mm_struct* mm) { up_read(&mm->mmap_lock); }

} // namespace tarvo
