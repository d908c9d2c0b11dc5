// Mount records: allocation, reference counts, write access and read-only
// transitions, the mount and mountpoint-site hashes, creation of single
// mounts and their final release.
#include "mount_internal.h"

#include <tarvo/bug.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/idr.h>
#include <tarvo/kmem_cache.h>
#include <tarvo/percpu.h>
#include <tarvo/preempt.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/util.h>
#include <tarvo/workqueue.h>

namespace tarvo {

mount_seqlock_t mount_seqlock;
rw_semaphore mount_tree_sem;
u64 mount_event;

namespace {

kmem_cache* mnt_cache;
ida mount_id_ida;
u64 mount_unique_counter = 0x80000000ull;

hlist_head* mount_hashtable;
unsigned int m_hash_shift, m_hash_mask;
hlist_head* site_hashtable;
unsigned int mp_hash_shift, mp_hash_mask;
hlist_head mount_fallback_hash[1];
hlist_head site_fallback_hash[1];

llist_anchor delayed_mntput_list;
void delayed_mntput(work_item*);
delayed_work delayed_mntput_work;

hlist_head* m_hash(const mount_view* parent, const dentry* mountpoint)
{
	if (!mount_hashtable)
		return &mount_fallback_hash[0];
	unsigned long t = uintptr_t(parent) / 64 + uintptr_t(mountpoint) / 64;
	t += t >> m_hash_shift;
	return &mount_hashtable[t & m_hash_mask];
}

hlist_head* mp_hash(const dentry* d)
{
	if (!site_hashtable)
		return &site_fallback_hash[0];
	unsigned long t = uintptr_t(d) / 64;
	t += t >> mp_hash_shift;
	return &site_hashtable[t & mp_hash_mask];
}

void hash_add_rcu(hlist_node* n, hlist_head* h)
{
	hlist_node* first = h->first;
	n->next = first;
	n->pprev = &h->first;
	if (first)
		first->pprev = &n->next;
	__atomic_store_n(&h->first, n, __ATOMIC_RELEASE);
}

void hash_del_rcu(hlist_node* n)
{
	if (hlist_unhashed(n))
		return;
	__hlist_del(n);
	n->pprev = nullptr;
}

mount_entry* mount_alloc(const char* name)
{
	if (!mnt_cache)
		mnt_cache = kmem_cache_create("mnt_cache", sizeof(mount_entry), 64, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
					      nullptr);
	auto* m = static_cast<mount_entry*>(kmem_cache_alloc_noprof(mnt_cache, GFP_KERNEL | __GFP_ZERO));
	if (!m)
		return nullptr;
	int id = ida_alloc_range(&mount_id_ida, 0, 0x7fffffff, GFP_KERNEL);
	if (id < 0) {
		kmem_cache_free(mnt_cache, m);
		return nullptr;
	}
	m->me_id = id;
	m->me_unique_id = __atomic_add_fetch(&mount_unique_counter, 1, __ATOMIC_RELAXED);
	if (name) {
		m->me_devname = kstrdup(name, GFP_KERNEL);
		if (!m->me_devname) {
			ida_free(&mount_id_ida, unsigned(id));
			kmem_cache_free(mnt_cache, m);
			return nullptr;
		}
	}
	m->me_counts = alloc_percpu(mount_counts);
	if (!m->me_counts) {
		kfree(m->me_devname);
		ida_free(&mount_id_ida, unsigned(id));
		kmem_cache_free(mnt_cache, m);
		return nullptr;
	}
	this_cpu_add(&m->me_counts->mc_refs, 1);
	INIT_HLIST_NODE(&m->me_hash_link);
	INIT_LIST_HEAD(&m->me_tree_link);
	INIT_LIST_HEAD(&m->me_children);
	INIT_LIST_HEAD(&m->me_child_link);
	INIT_LIST_HEAD(&m->me_sb_link);
	INIT_LIST_HEAD(&m->me_list_link);
	INIT_LIST_HEAD(&m->me_expiry_link);
	INIT_LIST_HEAD(&m->me_peers);
	INIT_LIST_HEAD(&m->me_slaves);
	INIT_LIST_HEAD(&m->me_slave_link);
	INIT_LIST_HEAD(&m->me_umounting_link);
	INIT_HLIST_NODE(&m->me_site_link);
	return m;
}

void mount_free(mount_entry* m)
{
	free_percpu(m->me_counts);
	kfree(m->me_devname);
	kmem_cache_free(mnt_cache, m);
}

void mount_release_final(mount_entry* m)
{
	WARN_ON(mount_writers(m));
	while (hlist_node* n = m->me_stuck.first) {
		mount_entry* child = container_of(n, mount_entry, me_site_link);
		__hlist_del(n);
		INIT_HLIST_NODE(n);
		mntput(&child->me_view);
	}
	dput(m->me_view.mv_root);
	deactivate_super(m->me_view.mv_sb);
	ida_free(&mount_id_ida, unsigned(m->me_id));
	call_rcu(&m->me_rcu, [](rcu_head* head) { mount_free(container_of(head, mount_entry, me_rcu)); });
}

void delayed_mntput(work_item*)
{
	llist_link* node = llist_del_all(&delayed_mntput_list);
	while (node) {
		llist_link* next = llist_next(node);
		mount_release_final(container_of(node, mount_entry, me_release_link));
		node = next;
	}
}

// Unhashes m from its parent (mount_seqlock held); returns the former site.
mount_site* mount_unhash(mount_entry* m)
{
	mount_site* site = m->me_site;
	m->me_parent = m;
	m->me_mountpoint = m->me_view.mv_root;
	list_del_init(&m->me_child_link);
	hash_del_rcu(&m->me_hash_link);
	if (!hlist_unhashed(&m->me_site_link)) {
		__hlist_del(&m->me_site_link);
		INIT_HLIST_NODE(&m->me_site_link);
	}
	m->me_site = nullptr;
	return site;
}

} // namespace

void mount_caches_setup(hlist_head* mounts, unsigned int m_log2, hlist_head* sites, unsigned int mp_log2)
{
	mount_hashtable = mounts;
	m_hash_shift = m_log2;
	m_hash_mask = (1u << m_log2) - 1;
	site_hashtable = sites;
	mp_hash_shift = mp_log2;
	mp_hash_mask = (1u << mp_log2) - 1;
}

void mount_globals_init()
{
	spin_lock_init(&mount_seqlock.lock);
	init_rwsem(&mount_tree_sem);
	ida_init(&mount_id_ida);
	INIT_DELAYED_WORK(&delayed_mntput_work, delayed_mntput);
}

// ---- Paths ----

void path_get(const path* p)
{
	mntget(p->p_mount);
	dentry_get(p->p_dentry);
}

void path_put(const path* p)
{
	dput(p->p_dentry);
	mntput(p->p_mount);
}

// ---- References ----

void mount_add_count(mount_entry* m, int n) { this_cpu_add(&m->me_counts->mc_refs, n); }

mount_view* mntget(mount_view* v)
{
	if (v)
		mount_add_count(real_mount(v), 1);
	return v;
}

namespace {

int sum_over_cpus(const mount_entry* m, int mount_counts::*field)
{
	int sum = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		sum += __atomic_load_n(&(per_cpu_ptr(m->me_counts, cpu)->*field), __ATOMIC_RELAXED);
	return sum;
}

} // namespace

int mount_count(const mount_entry* m) { return sum_over_cpus(m, &mount_counts::mc_refs); }
int mount_writers(const mount_entry* m) { return sum_over_cpus(m, &mount_counts::mc_writers); }

void mntput(mount_view* v)
{
	if (!v)
		return;
	mount_entry* m = real_mount(v);
	if (m->me_expiry_mark)
		m->me_expiry_mark = 0;
	mntput_keep_expiry(v);
}

void mntput_keep_expiry(mount_view* v)
{
	if (!v)
		return;
	mount_entry* m = real_mount(v);
	{
		RcuReadGuard rcu;
		if (READ_ONCE(m->me_ns)) {
			// A namespace member keeps a reference until a grace period
			// after it leaves: this is never the last one.
			mount_add_count(m, -1);
			return;
		}
	}
	mount_hash_lock();
	smp_mb(); // pairs with mount_legitimize's
	mount_add_count(m, -1);
	int left = mount_count(m);
	if (left || (m->me_view.mv_flags & MNT_DOOMED)) {
		WARN_ON(left < 0);
		mount_hash_unlock();
		return;
	}
	m->me_view.mv_flags |= MNT_DOOMED;
	list_del_init(&m->me_sb_link);
	LIST_HEAD(dispose);
	while (!list_empty(&m->me_children)) {
		mount_entry* child = container_of(m->me_children.next, mount_entry, me_child_link);
		mount_site* site = mount_unhash(child);
		if (site && --site->ms_users == 0) {
			dentry* d = site->ms_dentry;
			spin_lock(&d->d_ref.lock);
			d->d_state_flags &= ~DN_MOUNTED;
			spin_unlock(&d->d_ref.lock);
			hash_del_rcu(&site->ms_hash_link);
			kfree(site);
			dput_into_list(d, &dispose);
		}
		hlist_add_head(&child->me_site_link, &m->me_stuck);
	}
	mount_hash_unlock();
	dispose_dentry_list(&dispose);
	if (m->me_view.mv_flags & MNT_INTERNAL) {
		mount_release_final(m);
		return;
	}
	if (llist_add(&m->me_release_link, &delayed_mntput_list))
		queue_delayed_work(system_percpu_wq, &delayed_mntput_work, 1);
}

void flush_delayed_mntput() { delayed_mntput(nullptr); }

mount_entry* mount_lookup_child(const mount_view* v, const dentry* d)
{
	hlist_head* h = m_hash(v, d);
	for (hlist_node* n = __atomic_load_n(&h->first, __ATOMIC_ACQUIRE); n; n = READ_ONCE(n->next)) {
		mount_entry* m = container_of(n, mount_entry, me_hash_link);
		if (READ_ONCE(m->me_parent) == real_mount(v) && READ_ONCE(m->me_mountpoint) == d)
			return m;
	}
	return nullptr;
}

int mount_legitimize(mount_view* v, unsigned int seq)
{
	if (read_seqcount_retry(&mount_seqlock.seq, seq))
		return 1;
	if (!v)
		return 0;
	mount_add_count(real_mount(v), 1);
	smp_mb();
	if (!read_seqcount_retry(&mount_seqlock.seq, seq))
		return 0;
	mount_hash_lock();
	if (v->mv_flags & (MNT_DOOMED | MNT_SYNC_UMOUNT)) {
		mount_add_count(real_mount(v), -1);
		mount_hash_unlock();
		return 1;
	}
	mount_hash_unlock();
	return -1;
}

mount_view* mount_lookup_child_counted(const path* p)
{
	for (;;) {
		RcuReadGuard rcu;
		unsigned int seq = read_seqcount_begin(&mount_seqlock.seq);
		mount_entry* child = mount_lookup_child(p->p_mount, p->p_dentry);
		mount_view* v = child ? &child->me_view : nullptr;
		int r = mount_legitimize(v, seq);
		if (r == 0)
			return v;
		if (r < 0)
			mntput(v);
	}
}

bool path_is_mountpoint(const path* p)
{
	if (!d_mountpoint(p->p_dentry))
		return false;
	RcuReadGuard rcu;
	for (;;) {
		unsigned int seq = read_seqcount_begin(&mount_seqlock.seq);
		mount_entry* m = mount_lookup_child(p->p_mount, p->p_dentry);
		bool res = m && !(m->me_view.mv_flags & MNT_SYNC_UMOUNT);
		if (!read_seqcount_retry(&mount_seqlock.seq, seq))
			return res;
	}
}

bool path_is_under(const path* p1, const path* p2)
{
	SpinGuard guard(mount_seqlock.lock);
	mount_entry* m = real_mount(p1->p_mount);
	dentry* d = p1->p_dentry;
	mount_entry* target = real_mount(p2->p_mount);
	while (m != target && mount_has_parent(m)) {
		d = m->me_mountpoint;
		m = m->me_parent;
	}
	return m == target && is_subdir(d, p2->p_dentry);
}

bool mount_is_mounted(const mount_view* v)
{
	mount_ns* ns = READ_ONCE(real_mount(v)->me_ns);
	return ns && ns != MNT_NS_INTERNAL;
}

// ---- Write access ----

bool __mnt_is_readonly(const mount_view* v) { return (v->mv_flags & MNT_READONLY) || (v->mv_sb->flags & SB_RDONLY); }

int mnt_get_write_access(mount_view* v)
{
	mount_entry* m = real_mount(v);
	int ret = 0;
	preempt_disable();
	this_cpu_add(&m->me_counts->mc_writers, 1);
	smp_mb(); // pairs with mount_hold_writers'
	while (READ_ONCE(v->mv_flags) & MNT_WRITE_HOLD)
		cpu_relax();
	smp_rmb();
	if (READ_ONCE(v->mv_sb->ro_change_pending) || __mnt_is_readonly(v)) {
		this_cpu_sub(&m->me_counts->mc_writers, 1);
		ret = -EROFS;
	}
	preempt_enable();
	return ret;
}

void mnt_put_write_access(mount_view* v) { this_cpu_sub(&real_mount(v)->me_counts->mc_writers, 1); }

int mnt_want_write(mount_view* v)
{
	// The freeze levels join here once freezing is built.
	return mnt_get_write_access(v);
}

void mnt_drop_write(mount_view* v) { mnt_put_write_access(v); }

int mnt_want_write_file(file* f)
{
	if (!(f->f_open_mode & FM_WRITER))
		return mnt_want_write(f->f_location.p_mount);
	return __mnt_is_readonly(f->f_location.p_mount) ? -EROFS : 0;
}

void mnt_drop_write_file(file* f)
{
	if (!(f->f_open_mode & FM_WRITER))
		mnt_drop_write(f->f_location.p_mount);
}

int mount_hold_writers(mount_entry* m)
{
	m->me_view.mv_flags |= MNT_WRITE_HOLD;
	smp_mb();
	return mount_writers(m) ? -EBUSY : 0;
}

int mount_make_readonly(mount_entry* m)
{
	mount_hash_lock();
	int ret = mount_hold_writers(m);
	if (!ret)
		m->me_view.mv_flags |= MNT_READONLY;
	m->me_view.mv_flags &= ~MNT_WRITE_HOLD;
	mount_hash_unlock();
	return ret;
}

int sb_prepare_readonly_remount(vfs_superblock* sb)
{
	if (atomic_read(&sb->remove_count))
		return -EBUSY;
	int ret = 0;
	mount_hash_lock();
	for (list_links* pos = sb->mounts.next; pos != &sb->mounts; pos = pos->next) {
		mount_entry* m = container_of(pos, mount_entry, me_sb_link);
		if (!(m->me_view.mv_flags & MNT_READONLY)) {
			ret = mount_hold_writers(m);
			if (ret)
				break;
		}
	}
	if (!ret && atomic_read(&sb->remove_count))
		ret = -EBUSY;
	if (!ret)
		sb->ro_change_pending = 1;
	for (list_links* pos = sb->mounts.next; pos != &sb->mounts; pos = pos->next)
		container_of(pos, mount_entry, me_sb_link)->me_view.mv_flags &= ~MNT_WRITE_HOLD;
	mount_hash_unlock();
	return ret;
}

// ---- Sites ----

mount_site* mount_site_lookup(dentry* d)
{
	hlist_head* h = mp_hash(d);
	for (hlist_node* n = h->first; n; n = n->next) {
		mount_site* s = container_of(n, mount_site, ms_hash_link);
		if (s->ms_dentry == d) {
			s->ms_users++;
			return s;
		}
	}
	return nullptr;
}

mount_site* mount_site_get(dentry* d)
{
	mount_site* fresh = nullptr;
	for (;;) {
		if (d_mountpoint(d)) {
			if (d_unlinked(d)) {
				kfree(fresh);
				return static_cast<mount_site*>(ERR_PTR(-ENOENT));
			}
			spin_lock(&mount_seqlock.lock);
			mount_site* s = mount_site_lookup(d);
			spin_unlock(&mount_seqlock.lock);
			if (s) {
				kfree(fresh);
				return s;
			}
		}
		if (!fresh) {
			fresh = static_cast<mount_site*>(kzalloc(sizeof(mount_site), GFP_KERNEL));
			if (!fresh)
				return static_cast<mount_site*>(ERR_PTR(-ENOMEM));
		}
		int ret = dentry_set_mounted(d);
		if (ret == -EBUSY)
			continue;
		if (ret) {
			kfree(fresh);
			return static_cast<mount_site*>(ERR_PTR(ret));
		}
		fresh->ms_dentry = dentry_get(d);
		INIT_HLIST_HEAD(&fresh->ms_mounts);
		fresh->ms_users = 1;
		spin_lock(&mount_seqlock.lock);
		hash_add_rcu(&fresh->ms_hash_link, mp_hash(d));
		spin_unlock(&mount_seqlock.lock);
		return fresh;
	}
}

// mount_seqlock held; the dentry reference goes to `dispose`.
void mount_site_put_into(mount_site* s, list_links* dispose)
{
	if (--s->ms_users)
		return;
	dentry* d = s->ms_dentry;
	BUG_ON(!hlist_empty(&s->ms_mounts));
	spin_lock(&d->d_ref.lock);
	d->d_state_flags &= ~DN_MOUNTED;
	spin_unlock(&d->d_ref.lock);
	dput_into_list(d, dispose);
	hash_del_rcu(&s->ms_hash_link);
	kfree(s);
}

void mount_site_put(mount_site* s)
{
	LIST_HEAD(dispose);
	spin_lock(&mount_seqlock.lock);
	mount_site_put_into(s, &dispose);
	spin_unlock(&mount_seqlock.lock);
	dispose_dentry_list(&dispose);
}

// ---- Hash insertion and removal (mount_seqlock held) ----

void mount_set_site(mount_entry* parent, mount_site* s, mount_entry* m)
{
	s->ms_users++;
	mount_add_count(parent, 1);
	m->me_parent = parent;
	m->me_site = s;
	m->me_mountpoint = s->ms_dentry;
	hlist_add_head(&m->me_site_link, &s->ms_mounts);
}

void mount_hash_insert(mount_entry* m, mount_entry* parent)
{
	hash_add_rcu(&m->me_hash_link, m_hash(&parent->me_view, m->me_mountpoint));
	list_add_tail(&m->me_child_link, &parent->me_children);
}

mount_site* mount_unhash_site(mount_entry* m) { return mount_unhash(m); }

// ---- Creating single mounts ----

mount_view* vfs_create_mount(fs_context* fc)
{
	if (!fc->root)
		return static_cast<mount_view*>(ERR_PTR(-EINVAL));
	mount_entry* m = mount_alloc(fc->source ? fc->source : "none");
	if (!m)
		return static_cast<mount_view*>(ERR_PTR(-ENOMEM));
	if (fc->requested_flags & SB_KERNMOUNT)
		m->me_view.mv_flags = MNT_INTERNAL;
	vfs_superblock* sb = fc->root->d_super;
	atomic_inc(&sb->active_count);
	m->me_view.mv_sb = sb;
	m->me_view.mv_root = dentry_get(fc->root);
	m->me_mountpoint = m->me_view.mv_root;
	m->me_parent = m;
	mount_hash_lock();
	list_add_tail(&m->me_sb_link, &sb->mounts);
	mount_hash_unlock();
	return &m->me_view;
}

mount_view* fc_mount(fs_context* fc)
{
	int err = vfs_get_tree(fc);
	if (err)
		return static_cast<mount_view*>(ERR_PTR(err));
	up_write(&fc->root->d_super->s_umount);
	return vfs_create_mount(fc);
}

mount_view* vfs_kern_mount(file_system_type* type, int flags, const char* name, void* data)
{
	if (!type)
		return static_cast<mount_view*>(ERR_PTR(-EINVAL));
	fs_context* fc = fs_context_for_mount(type, unsigned(flags));
	if (IS_ERR(fc))
		return reinterpret_cast<mount_view*>(fc);
	int ret = 0;
	if (name)
		ret = vfs_parse_fs_string(fc, "source", name, strlen(name));
	if (!ret)
		ret = context_parse_monolithic(fc, data);
	mount_view* v = ret ? static_cast<mount_view*>(ERR_PTR(ret)) : fc_mount(fc);
	put_fs_context(fc);
	return v;
}

mount_view* kern_mount(file_system_type* type)
{
	mount_view* v = vfs_kern_mount(type, int(SB_KERNMOUNT), type->name, nullptr);
	if (!IS_ERR(v))
		real_mount(v)->me_ns = MNT_NS_INTERNAL;
	return v;
}

void kern_unmount(mount_view* v)
{
	if (IS_ERR_OR_NULL(v))
		return;
	real_mount(v)->me_ns = nullptr;
	synchronize_rcu();
	mntput(v);
}

void kern_unmount_array(mount_view** views, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++)
		if (views[i])
			real_mount(views[i])->me_ns = nullptr;
	synchronize_rcu_expedited(); // one grace period for all of them
	for (unsigned int i = 0; i < n; i++)
		mntput(views[i]);
}

mount_view* vfs_submount(const dentry* mountpoint, file_system_type* type, const char* name, void* data)
{
	// Every super block belongs to the initial user namespace here, so the
	// refusal for those of other namespaces never applies.
	(void)mountpoint;
	return vfs_kern_mount(type, int(SB_SUBMOUNT), name, data);
}

void mount_lock_tree_flags(mount_entry* m)
{
	for (mount_entry* p = m; p; p = mount_next_in_tree(p, m)) {
		int f = p->me_view.mv_flags | MNT_LOCK_ATIME;
		if (f & MNT_READONLY)
			f |= MNT_LOCK_READONLY;
		if (f & MNT_NODEV)
			f |= MNT_LOCK_NODEV;
		if (f & MNT_NOSUID)
			f |= MNT_LOCK_NOSUID;
		if (f & MNT_NOEXEC)
			f |= MNT_LOCK_NOEXEC;
		// A mount that never expires may not be taken off on its own.
		if (list_empty(&p->me_expiry_link))
			f |= MNT_LOCKED;
		p->me_view.mv_flags = f;
	}
}

mount_entry* mount_clone(mount_entry* old, dentry* root, int flag)
{
	mount_entry* m = mount_alloc(old->me_devname);
	if (!m)
		return static_cast<mount_entry*>(ERR_PTR(-ENOMEM));
	m->me_view.mv_flags = old->me_view.mv_flags & ~(MNT_MARKED | MNT_INTERNAL | MNT_WRITE_HOLD);
	if (int err = prop_clone_relations(old, m, flag)) {
		ida_free(&mount_id_ida, unsigned(m->me_id));
		mount_free(m);
		return static_cast<mount_entry*>(ERR_PTR(err));
	}
	if ((flag & CL_EXPIRE) && !list_empty(&old->me_expiry_link))
		list_add(&m->me_expiry_link, &old->me_expiry_link);
	vfs_superblock* sb = old->me_view.mv_sb;
	atomic_inc(&sb->active_count);
	m->me_view.mv_sb = sb;
	m->me_view.mv_idmap = old->me_view.mv_idmap;
	m->me_view.mv_root = dentry_get(root);
	m->me_mountpoint = m->me_view.mv_root;
	m->me_parent = m;
	mount_hash_lock();
	list_add_tail(&m->me_sb_link, &sb->mounts);
	mount_hash_unlock();
	return m;
}

} // namespace tarvo
