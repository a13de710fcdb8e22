// The demo data: loaded through the same store operations that people and
// agents use, so it passes every rule that their own data passes.
#include <string>
#include <vector>

#include "sandbox/commands.h"

namespace lorwick::sandbox {

namespace {

// Stamped on each seeded note by note(), and on the finished translation by seedDemo().
constexpr const char* kAgent = "seed-agent";

// The raw string opens with prose directly after the parenthesis, so the body has no leading
// newline and its first paragraph can serve as the summary. The title is not in the body; it is
// passed to note() separately.
constexpr const char* kStaBasics =
    R"md(Static timing analysis (STA) checks every timing path of a synchronous design without simulation vectors.

## Setup and hold

A setup check asks whether data arrives before the capturing clock edge, less the setup time of the flop. A hold check asks whether data stays stable long enough after that edge.

## Slack

Slack is the required time minus the arrival time. Negative slack on a setup check means the path is too slow; on a hold check, too fast.

## Pitfalls

- Unconstrained paths report no violation at all; always read the unconstrained-path report.
- False paths declared too broadly hide real problems.
)md";

// Follows kStaBasics heading by heading. seedDemo() stores it as a translation of that note's
// current revision, so an edit to the English text has to be carried over here by hand; the
// revision number would not show the difference.
constexpr const char* kStaBasicsZh =
    R"md(静态时序分析（STA）无需仿真激励即可检查同步设计中的每一条时序路径。

## 建立时间与保持时间

建立时间检查确认数据在捕获时钟沿之前（减去触发器的建立时间）到达；保持时间检查确认数据在该时钟沿之后保持稳定足够长的时间。

## 裕量

裕量等于要求时间减去到达时间。建立检查出现负裕量说明路径太慢；保持检查出现负裕量说明路径太快。

## 常见陷阱

- 未约束的路径根本不会报告违例；务必阅读未约束路径报告。
- 声明范围过宽的伪路径会掩盖真实问题。
)md";

constexpr const char* kCdcChecklist =
    R"md(Signals that cross between unrelated clocks need a synchronizer, or sooner or later they go metastable.

## Single-bit signals

Use a two-flop synchronizer and place the two flops close together.

## Multi-bit buses

Never synchronize a bus bit by bit. Use a handshake, a Gray-coded counter or an asynchronous FIFO.

## Pitfalls

- Combinational logic in front of the first synchronizer flop creates glitches.
- The release of a reset must be synchronized too.

## Testing

A simulation test rarely shows a crossing fault, because metastability is left out of the models; a structural CDC check reads every crossing instead.
)md";

// An original written in Chinese, not a translation of another text here.
constexpr const char* kResetZh =
    R"md(异步复位可以在没有时钟的情况下立即生效，但复位的释放必须与时钟同步，否则触发器可能进入亚稳态。

## 做法

用两级触发器同步复位的释放，复位的断言保持异步。

## 注意

- 每个时钟域都需要自己的复位同步器。
)md";

constexpr const char* kHoldDraft =
    R"md(Working notes on fixing hold violations after clock tree synthesis.

## Buffers

Insert delay cells on the data path, never on the clock path.
)md";

constexpr const char* kBudget =
    R"md(A timing budget splits the clock period between the blocks of a path before the blocks exist.

## Rules of thumb

Give the least known block the largest share, and revisit the budget after the first synthesis run.
)md";

constexpr const char* kDiary = R"md(Private diary of the timing closure of block B7.

## Week 1

Setup is fine; twelve hold violations remain.
)md";

// `lang` and the lists are taken by value and moved into the result; `title` and `markdown` are
// copied from the literals. Leaving out `sources` gives a note with an empty list.
NewNote note(const char* title, const char* markdown, std::string lang,
             std::vector<std::string> tags, std::vector<std::string> sources = {}) {
  NewNote n;
  n.title = title;
  n.markdown = markdown;
  n.lang = std::move(lang);
  n.agentName = kAgent;
  n.tags = std::move(tags);
  n.sources = std::move(sources);
  return n;
}

}  // namespace

// Returns the demo account's key in clear text. The first refusal ends the run and is handed to
// the caller; each store call is a transaction of its own, so what earlier calls wrote stays in
// the database.
Outcome<std::string> seedDemo(Store& store) {
  auto demo = store.createAccount("demo", "en");
  if (!demo) return std::unexpected(demo.error());
  auto key = store.addKey("demo", "demo-key");
  // addKey() yields the same Outcome type as this function, so its fault can be returned as it is;
  // faults of other result types have to be wrapped again.
  if (!key) return key;
  // Has to come before the first publish(), which queues tasks for the languages its owner has at
  // that moment. Later calls pass this returned account, not `demo`, which was read before the
  // languages were set.
  auto withLangs = store.setTranslationLangs("demo", {"zh-Hans"});
  if (!withLangs) return std::unexpected(withLangs.error());
  auto ana = store.createAccount("ana", "en");
  if (!ana) return std::unexpected(ana.error());
  // This key is dropped: the store keeps only its digest, so nobody can sign in as "ana" with it
  // afterwards.
  if (auto k = store.addKey("ana", "laptop"); !k) return k;

  // The demo account's notes. Publishing the English originals queues
  // Chinese translations; the first is translated and published, the second
  // stays in the queue.
  auto sta = store.create(*withLangs, note("Static timing analysis basics", kStaBasics, "en",
                                           {"STA", "timing"}, {"https://example.org/sta-primer"}));
  if (!sta) return std::unexpected(sta.error());
  if (auto p = store.publish(sta->id); !p) return std::unexpected(p.error());
  if (auto t = store.setTrust(sta->id, "verified"); !t) return std::unexpected(t.error());
  auto queue = store.tasks(*withLangs, 10);
  if (!queue) return std::unexpected(queue.error());
  for (const auto& task : queue->tasks) {
    // Only the task of the note just published is completed, whatever else the queue holds.
    if (task.noteId != sta->id) continue;
    TranslationInput zh;
    zh.markdown = kStaBasicsZh;
    zh.title = "静态时序分析基础";
    zh.agentName = kAgent;
    // Names the revision that was translated, taken from the note as create() returned it; 0 would
    // mean the original's current one.
    zh.sourceRev = sta->rev;
    auto done = store.complete(*withLangs, task.id, zh);
    if (!done) return std::unexpected(done.error());
    // Completing a task and publishing its result are separate steps, so the translation is
    // published under its own id.
    if (auto p = store.publish(done->note.id); !p) return std::unexpected(p.error());
  }

  auto cdc = store.create(*withLangs,
                          note("Clock domain crossing checklist", kCdcChecklist, "en", {"CDC"}));
  if (!cdc) return std::unexpected(cdc.error());
  if (auto p = store.publish(cdc->id); !p) return std::unexpected(p.error());
  if (auto t = store.setTrust(cdc->id, "proven"); !t) return std::unexpected(t.error());

  auto reset =
      store.create(*withLangs, note("异步复位同步释放", kResetZh, "zh-Hans", {"CDC", "reset"}));
  if (!reset) return std::unexpected(reset.error());
  if (auto p = store.publish(reset->id); !p) return std::unexpected(p.error());

  // Without a publish() call this note stays a draft, which only the demo account can read.
  if (auto d = store.create(*withLangs, note("Hold-time fixing notes", kHoldDraft, "en", {"STA"}));
      !d) {
    return std::unexpected(d.error());
  }

  // Another account: one published note that everyone sees, one draft that
  // only its owner sees.
  auto budget =
      store.create(*ana, note("Timing budgets for a new block", kBudget, "en", {"STA", "timing"}));
  if (!budget) return std::unexpected(budget.error());
  if (auto p = store.publish(budget->id); !p) return std::unexpected(p.error());
  if (auto d = store.create(*ana, note("Timing closure diary", kDiary, "en", {"timing"})); !d) {
    return std::unexpected(d.error());
  }
  return key;
}

}  // namespace lorwick::sandbox
