// Propagation relations between mounts: peer groups (a ring through
// me_peers, one group id shared by the peers), masters and their slaves,
// private and unbindable mounts. Type changes, group ids, the propagation
// order and the busy test that looks at the copies in receiving mounts.
//
// Everything here runs with mount_tree_sem held for writing; the changes
// of mv_flags are made under mount_seqlock by the callers.
#include "mount_internal.h"

#include <tarvo/idr.h>

namespace tarvo {

namespace {

ida group_id_ida;
bool group_id_ida_ready;

mount_entry* next_peer(mount_entry* m) { return container_of(m->me_peers.next, mount_entry, me_peers); }
mount_entry* first_slave(mount_entry* m) { return container_of(m->me_slaves.next, mount_entry, me_slave_link); }
mount_entry* next_slave(mount_entry* m) { return container_of(m->me_slave_link.next, mount_entry, me_slave_link); }

// New mounts (detached, or in an anonymous namespace) neither receive
// copies nor are searched.
bool prop_is_new(const mount_entry* m) { return !mount_is_mounted(&m->me_view) || m->me_ns->mns_id == 0; }

int group_id_alloc(mount_entry* m)
{
	if (!group_id_ida_ready) {
		ida_init(&group_id_ida);
		group_id_ida_ready = true;
	}
	int id = ida_alloc_range(&group_id_ida, 1, 0x7fffffff, GFP_KERNEL);
	if (id < 0)
		return id;
	m->me_group_id = id;
	return 0;
}

// The mount becomes a slave of the peer with its own root (or the next
// peer), or of its own master; its slaves follow it to that master.
void prop_make_slave(mount_entry* m)
{
	mount_entry* master = m->me_master;
	if (list_empty(&m->me_peers)) {
		if (m->me_view.mv_flags & MNT_SHARED) {
			group_id_release(m);
			m->me_view.mv_flags &= ~MNT_SHARED;
		}
		if (!master) {
			while (!list_empty(&m->me_slaves)) {
				mount_entry* s = first_slave(m);
				list_del_init(&s->me_slave_link);
				s->me_master = nullptr;
			}
			return;
		}
	} else {
		master = nullptr;
		for (mount_entry* p = next_peer(m); p != m; p = next_peer(p))
			if (p->me_view.mv_root == m->me_view.mv_root) {
				master = p;
				break;
			}
		if (!master)
			master = next_peer(m);
		list_del_init(&m->me_peers);
		m->me_group_id = 0;
		m->me_view.mv_flags &= ~MNT_SHARED;
	}
	for (list_links* pos = m->me_slaves.next; pos != &m->me_slaves; pos = pos->next)
		container_of(pos, mount_entry, me_slave_link)->me_master = master;
	list_move(&m->me_slave_link, &master->me_slaves);
	list_splice_tail_init(&m->me_slaves, &master->me_slaves);
	m->me_master = master;
}

} // namespace

bool prop_is_peer(const mount_entry* a, const mount_entry* b) { return a->me_group_id && a->me_group_id == b->me_group_id; }

void group_id_release(mount_entry* m)
{
	if (m->me_group_id)
		ida_free(&group_id_ida, unsigned(m->me_group_id));
	m->me_group_id = 0;
}

void group_ids_cleanup(mount_entry* m, mount_entry* end)
{
	for (mount_entry* p = m; p != end; p = mount_next_in_tree(p, m))
		if (p->me_group_id && !(p->me_view.mv_flags & MNT_SHARED))
			group_id_release(p);
}

int group_ids_invent(mount_entry* m, bool recurse)
{
	for (mount_entry* p = m; p; p = recurse ? mount_next_in_tree(p, m) : nullptr) {
		if (p->me_group_id || (p->me_view.mv_flags & MNT_SHARED))
			continue;
		if (int err = group_id_alloc(p)) {
			group_ids_cleanup(m, p);
			return err;
		}
	}
	return 0;
}

int prop_clone_relations(mount_entry* old, mount_entry* copy, int flags)
{
	if (!(flags & (CL_SLAVE | CL_PRIVATE | CL_SHARED_TO_SLAVE)))
		copy->me_group_id = old->me_group_id;
	if ((flags & CL_MAKE_SHARED) && !copy->me_group_id)
		if (int err = group_id_alloc(copy))
			return err;
	bool old_shared = old->me_view.mv_flags & MNT_SHARED;
	if ((flags & CL_SLAVE) || ((flags & CL_SHARED_TO_SLAVE) && old_shared)) {
		list_add(&copy->me_slave_link, &old->me_slaves);
		copy->me_master = old;
		copy->me_view.mv_flags &= ~MNT_SHARED;
	} else if (!(flags & CL_PRIVATE)) {
		if ((flags & CL_MAKE_SHARED) || old_shared)
			list_add(&copy->me_peers, &old->me_peers);
		if (old->me_master)
			list_add(&copy->me_slave_link, &old->me_slave_link);
		copy->me_master = old->me_master;
	} else {
		copy->me_view.mv_flags &= ~MNT_SHARED;
	}
	if (flags & CL_MAKE_SHARED) {
		copy->me_view.mv_flags |= MNT_SHARED;
		copy->me_view.mv_flags &= ~MNT_UNBINDABLE;
	}
	return 0;
}

void prop_change_type(mount_entry* m, int type)
{
	if (type == MS_SHARED) {
		m->me_view.mv_flags |= MNT_SHARED;
		m->me_view.mv_flags &= ~MNT_UNBINDABLE;
		return;
	}
	prop_make_slave(m);
	if (type == MS_SLAVE)
		return;
	list_del_init(&m->me_slave_link);
	m->me_master = nullptr;
	if (type == MS_UNBINDABLE)
		m->me_view.mv_flags |= MNT_UNBINDABLE;
	else
		m->me_view.mv_flags &= ~MNT_UNBINDABLE;
}

mount_entry* prop_next(mount_entry* m, mount_entry* origin)
{
	if (!prop_is_new(m) && !list_empty(&m->me_slaves))
		return first_slave(m);
	for (;;) {
		mount_entry* master = m->me_master;
		if (master == origin->me_master) {
			mount_entry* next = next_peer(m);
			return next == origin ? nullptr : next;
		}
		if (m->me_slave_link.next != &master->me_slaves)
			return next_slave(m);
		m = master;
	}
}

bool prop_tree_busy(mount_entry* m, int refs)
{
	if (!mount_has_parent(m))
		return mount_count(m) > refs;
	if (!list_empty(&m->me_children) || mount_count(m) > refs)
		return true;
	mount_entry* parent = m->me_parent;
	for (mount_entry* p = prop_next(parent, parent); p; p = prop_next(p, parent)) {
		mount_entry* child = mount_lookup_child(&p->me_view, m->me_mountpoint);
		if (!child)
			continue;
		int allowance = 1;
		if (list_is_singular(&child->me_children)) {
			mount_entry* topper = container_of(child->me_children.next, mount_entry, me_child_link);
			if (topper->me_mountpoint != child->me_view.mv_root)
				continue;
			allowance = 2;
		} else if (!list_empty(&child->me_children)) {
			continue;
		}
		if (mount_count(child) > allowance)
			return true;
	}
	return false;
}

namespace {

mount_entry* prop_next_group(mount_entry* m, mount_entry* origin)
{
	for (;;) {
		for (;;) {
			if (!prop_is_new(m) && !list_empty(&m->me_slaves))
				return first_slave(m);
			mount_entry* next = next_peer(m);
			if (m->me_group_id == origin->me_group_id) {
				if (next == origin)
					return nullptr;
			} else if (m->me_slave_link.next != &next->me_slave_link) {
				break;
			}
			m = next;
		}
		// m is the last peer of its group.
		for (;;) {
			mount_entry* master = m->me_master;
			if (m->me_slave_link.next != &master->me_slaves)
				return next_slave(m);
			m = next_peer(master);
			if (master->me_group_id == origin->me_group_id)
				break;
			if (master->me_slave_link.next == &m->me_slave_link)
				break;
			m = master;
		}
		if (m == origin)
			return nullptr;
	}
}

// The state of one copy step (serialised by mount_tree_sem).
struct copy_step {
	mount_entry* last_receiver;
	mount_entry* tree_source;
	mount_entry* last_copy;
	mount_entry* dest_master;
	hlist_head* copies;
};

// The copy flags for receiver m, and in step->last_copy the tree to copy.
int copy_source_for(copy_step* step, mount_entry* m)
{
	if (prop_is_peer(m, step->last_receiver))
		return CL_MAKE_SHARED;
	mount_entry* n = m;
	mount_entry* p;
	for (;;) {
		p = n->me_master;
		if (p == step->dest_master || (p->me_view.mv_flags & MNT_MARKED))
			break;
		n = p;
	}
	bool done;
	do {
		mount_entry* parent = step->last_copy->me_parent;
		if (prop_is_peer(step->last_copy, step->tree_source))
			break;
		done = parent->me_master == p;
		if (done && prop_is_peer(n, parent))
			break;
		step->last_copy = step->last_copy->me_master;
	} while (!done);
	return CL_SLAVE | ((m->me_view.mv_flags & MNT_SHARED) ? CL_MAKE_SHARED : 0);
}

int prop_copy_one(copy_step* step, mount_entry* m, mount_site* s)
{
	if (prop_is_new(m) || !is_subdir(s->ms_dentry, m->me_view.mv_root))
		return 0;
	int type = copy_source_for(step, m);
	mount_entry* child = mount_copy_tree(step->last_copy, step->last_copy->me_view.mv_root, type);
	if (IS_ERR(child))
		return int(PTR_ERR(child));
	spin_lock(&mount_seqlock.lock);
	mount_set_site(m, s, child);
	if (m->me_master != step->dest_master)
		m->me_master->me_view.mv_flags |= MNT_MARKED;
	spin_unlock(&mount_seqlock.lock);
	step->last_receiver = m;
	step->last_copy = child;
	hlist_add_head(&child->me_hash_link, step->copies);
	return mount_ns_reserve(m->me_ns, child);
}

int copy_to_receivers(copy_step* step, mount_entry* dest, mount_site* s)
{
	for (mount_entry* n = next_peer(dest); n != dest; n = next_peer(n))
		if (int err = prop_copy_one(step, n, s))
			return err;
	for (mount_entry* m = prop_next_group(dest, dest); m; m = prop_next_group(m, dest)) {
		mount_entry* n = m;
		do {
			if (int err = prop_copy_one(step, n, s))
				return err;
			n = next_peer(n);
		} while (n != m);
	}
	return 0;
}

// Continues a propagation walk past m's slaves.
mount_entry* prop_skip_subtree(mount_entry* m)
{
	if (!prop_is_new(m) && !list_empty(&m->me_slaves))
		return container_of(m->me_slaves.prev, mount_entry, me_slave_link);
	return m;
}

// The three lists of one propagated unmount, linked through
// me_umounting_link (visited, to_restore) and me_list_link (to_umount). A
// mount on any of the umounting lists counts as visited.
struct umount_step {
	list_links visited;
	list_links to_umount;
	list_links to_restore;
};

bool is_visited(const mount_entry* m) { return !list_empty(&m->me_umounting_link); }

// Takes a copy down (without its children, which step_umount_children sorts).
void umount_one(mount_entry* t, umount_step* st)
{
	t->me_view.mv_flags = (t->me_view.mv_flags & ~MNT_MARKED) | MNT_UMOUNT;
	list_del_init(&t->me_child_link);
	list_del_init(&t->me_umounting_link);
	if (mount_is_mounted(&t->me_view))
		list_del_init(&t->me_tree_link);
	list_add_tail(&t->me_list_link, &st->to_umount);
}

// Tries to take down t, a copy of an unmounted mount: true (progress) when
// nothing but a topper or copies already marked are mounted in it.
bool try_umount(mount_entry* t, umount_step* st)
{
	if (t->me_view.mv_flags & (MNT_UMOUNT | MNT_MARKED))
		return false;
	for (list_links* pos = t->me_children.next; pos != &t->me_children; pos = pos->next) {
		mount_entry* c = container_of(pos, mount_entry, me_child_link);
		if (c->me_mountpoint == t->me_view.mv_root)
			continue;
		if (is_visited(c) && (c->me_view.mv_flags & MNT_MARKED))
			continue;
		list_move_tail(&t->me_umounting_link, &st->to_restore); // something else lives in it
		return false;
	}
	t->me_view.mv_flags |= MNT_MARKED;
	if (!(t->me_view.mv_flags & MNT_LOCKED))
		umount_one(t, st);
	else
		list_move_tail(&t->me_umounting_link, &st->to_restore);
	return true;
}

// Visits the copies of gone in the receivers of its parent.
void visit_copies(mount_entry* gone, umount_step* st)
{
	mount_entry* parent = gone->me_parent;
	for (mount_entry* m = prop_next(parent, parent); m; m = prop_next(m, parent)) {
		mount_entry* child = mount_lookup_child(&m->me_view, gone->me_mountpoint);
		if (!child)
			continue;
		if (is_visited(child)) {
			// Its group and their slaves were seen already.
			m = prop_skip_subtree(m);
			continue;
		}
		if (child->me_view.mv_flags & MNT_UMOUNT) {
			list_add_tail(&child->me_umounting_link, &st->visited);
			continue;
		}
		// Going up while the parents are copies under consideration too.
		while (try_umount(child, st)) {
			child = child->me_parent;
			if (!is_visited(child))
				break;
		}
	}
}

// What was mounted in the copies taken down goes with them, except the
// toppers on their roots, which are kept.
void step_umount_children(umount_step* st)
{
	for (list_links* pos = st->to_umount.next; pos != &st->to_umount; pos = pos->next) {
		mount_entry* t = container_of(pos, mount_entry, me_list_link);
		list_links* c = t->me_children.next;
		while (c != &t->me_children) {
			mount_entry* child = container_of(c, mount_entry, me_child_link);
			c = c->next;
			if (child->me_mountpoint == t->me_view.mv_root)
				list_move_tail(&child->me_umounting_link, &st->to_restore);
			else
				umount_one(child, st);
		}
	}
}

// A kept mount whose parent goes is re-attached to the nearest ancestor
// that stays, at the place where that ancestor's child was.
void restore_kept(umount_step* st)
{
	while (!list_empty(&st->to_restore)) {
		mount_entry* r = container_of(st->to_restore.next, mount_entry, me_umounting_link);
		r->me_view.mv_flags &= ~MNT_MARKED;
		list_del_init(&r->me_umounting_link);
		mount_entry* parent = r->me_parent;
		mount_site* s = r->me_site;
		while (parent->me_view.mv_flags & MNT_UMOUNT) {
			s = parent->me_site;
			parent = parent->me_parent;
		}
		if (parent != r->me_parent)
			mount_change_site(parent, s, r);
	}
}

} // namespace

int prop_copy_to_peers(mount_entry* dest, mount_site* s, mount_entry* source, hlist_head* copies)
{
	copy_step step = {dest, source, source, dest->me_master, copies};
	int err = copy_to_receivers(&step, dest, s);
	spin_lock(&mount_seqlock.lock);
	for (hlist_node* n = copies->first; n; n = n->next) {
		mount_entry* master = container_of(n, mount_entry, me_hash_link)->me_parent->me_master;
		if (master && master != step.dest_master)
			master->me_view.mv_flags &= ~MNT_MARKED;
	}
	spin_unlock(&mount_seqlock.lock);
	return err;
}

void prop_umount_copies(list_links* list)
{
	umount_step st;
	INIT_LIST_HEAD(&st.visited);
	INIT_LIST_HEAD(&st.to_umount);
	INIT_LIST_HEAD(&st.to_restore);
	for (list_links* pos = list->prev; pos != list; pos = pos->prev) {
		mount_entry* gone = container_of(pos, mount_entry, me_list_link);
		if (is_visited(gone))
			continue; // its group and their slaves were seen already
		list_add_tail(&gone->me_umounting_link, &st.visited);
		if (mount_has_parent(gone))
			visit_copies(gone, &st);
	}
	step_umount_children(&st);
	restore_kept(&st);
	while (!list_empty(&st.visited))
		list_del_init(st.visited.next);
	list_splice_tail_init(&st.to_umount, list);
}

void prop_unlock_copies(mount_entry* m)
{
	mount_entry* parent = m->me_parent;
	for (mount_entry* p = prop_next(parent, parent); p; p = prop_next(p, parent)) {
		mount_entry* child = mount_lookup_child(&p->me_view, m->me_mountpoint);
		if (child)
			child->me_view.mv_flags &= ~MNT_LOCKED;
	}
}

bool prop_would_cover(mount_entry* from, mount_entry* to, mount_site* s)
{
	if (!(from->me_view.mv_flags & MNT_SHARED) || prop_is_new(to))
		return false;
	if (to->me_view.mv_root != s->ms_dentry)
		return false;
	for (mount_entry* m = to; m; m = m->me_master)
		if (prop_is_peer(from, m))
			return true;
	return false;
}

int prop_dominating_group(mount_entry* m, const path* root)
{
	for (mount_entry* master = m->me_master; master; master = master->me_master) {
		mount_entry* d = master;
		do {
			path top = {&d->me_view, d->me_view.mv_root};
			if (d->me_ns == m->me_ns && path_is_under(&top, root))
				return d->me_group_id;
			d = next_peer(d);
		} while (d != master);
	}
	return 0;
}

} // namespace tarvo
