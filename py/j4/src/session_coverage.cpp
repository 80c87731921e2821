// The live session as the process's coverage session: spans, probes and the asyncio functions
// reach the engine Python session through it, and its module code gets the coverage probes.
#include <memory>

#include "j4/coverage_session.h"
#include "j4/probe_j4.h"
#include "j4/session_j4.h"
#include "py_source/py_session.h"

namespace vorn::j4 {
namespace {

class SessionJ4Coverage final : public CoverageSession {
 public:
  explicit SessionJ4Coverage(const std::shared_ptr<SessionJ4>& s)
      : owner_(s.get()), lock_(s->py_session_lock()), ref_(lock_.get()), imports_(s->imports()) {
    py_source::PySessionLock::Guard g = s->lock();
    arena_ = &g->arena();
  }
  const py_source::PySessionRef& py_session() const override { return ref_; }
  graph_serde::StableAlloc& arena() const override { return *arena_; }
  const SessionImports& imports() const override { return imports_; }
  const SessionJ4* owner() const { return owner_; }

 private:
  const SessionJ4* owner_;
  std::shared_ptr<py_source::PySessionLock> lock_;  // spans and probes may lock it until they learn it went
  py_source::PySessionRef ref_;
  const SessionImports& imports_;
  graph_serde::StableAlloc* arena_ = nullptr;
};

std::unique_ptr<SessionJ4Coverage> g_adapter;

}  // namespace

void attach_coverage_session(const std::shared_ptr<SessionJ4>& session) {
  g_adapter = std::make_unique<SessionJ4Coverage>(session);
  set_active_coverage_session(g_adapter.get());
  std::shared_ptr<SessionLink> link = active_coverage_link();
  session->set_probe_factory([link](py_source::PySourceModule& module) -> std::unique_ptr<ProbeMaker> {
    return std::make_unique<CoverageProbes>(link, *module.file);
  });
}

void detach_coverage_session(const SessionJ4* session) {
  if (!g_adapter || g_adapter->owner() != session) return;
  set_active_coverage_session(nullptr);
  g_adapter.reset();
}

}  // namespace vorn::j4
