// TCvxAdlModel: the link model of an open database. From a primary relation
// it builds a tree over the other open relations, attaching each to a parent
// through a static link (a join given as text), one of its Link columns, or
// a Relation column with its relation table; callers follow related rows and
// describe joins as text through it. Owned by the catalog, whose join-text
// helpers (SplitLink, ParseLink, ComposeLink) are here too. Used by the
// session's thread only, no lock.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/CvxCommon.h"
#include "engine/foundation/CvxDefinitions.h"
#include "engine/tables/CvxDbInterfaces.h"

class TCvxServices;

// Scans "Table[fields]=Table[fields]" with the language's scanner; a scanner
// error becomes the last error and its negated code the answer; 0 on success.
int16_t SplitLink(TCvxServices& Services, const std::u16string& EquateJoin, std::u16string& LeftTableName,
                  std::u16string& RightTableName, std::u16string& LeftIndexSpec, std::u16string& RightIndexSpec);
// SplitLink, then both tables looked up in the catalog and their index
// specifications made non-unique index definitions; the first failure is the
// answer (a table that is not open: -37).
int16_t ParseLink(ICvxLinkCatalog& Catalog, const std::u16string& EquateJoin, TCvxRltnIdx& LeftRltnIdx,
                  TCvxRltnIdx& RightRltnIdx, std::unique_ptr<TCvxSortDef>& LeftIndexDef,
                  std::unique_ptr<TCvxSortDef>& RightIndexDef);
std::u16string ComposeLink(const std::u16string& LeftTableName, const std::u16string& RightTableName,
                           const std::u16string& LeftColumnName, const std::u16string& RightColumnName);

enum TCvxAdlLinkType : uint8_t {
  ltNone,      // no parent
  ltJoin,      // through a static link
  ltLink,      // through one of the child's Link columns pointing at the parent
  ltBackLink,  // the parent points at the child (its Link column, or relation table to related table)
};

// A join between two open relations, owned by the model.
struct TCvxStaticLink {
  bool Unused = true;  // not yet used during a recalculation
  TCvxRltnIdx LeftRltnIdx = 0;
  TCvxRltnIdx RightRltnIdx = 0;
  std::unique_ptr<TCvxSortDef> LeftIndexDef;
  std::unique_ptr<TCvxSortDef> RightIndexDef;
};

class TCvxAdlModel {
 public:
  static constexpr int MAX_STATIC_LINKS = 254;

  explicit TCvxAdlModel(ICvxLinkCatalog* Catalog);
  ~TCvxAdlModel();
  TCvxAdlModel(const TCvxAdlModel&) = delete;
  TCvxAdlModel& operator=(const TCvxAdlModel&) = delete;

  TCvxRltnIdx PrimaryRltnIdx() const { return FPrimaryRltnIdx; }
  const TCvxRltnIdxSet& OuterRelations() const { return FShowFiles; }
  const TCvxRltnIdxSet& ActiveRelations() const { return FActiveRelations; }
  int16_t LastLink() const { return FLastLink; }

  // ---- Static links

  // Checks a join text and, unless Test, appends it and recalculates: 0, or
  // -99 with 254 links in use, -146 for an incompatible column pair, or the
  // parse failure.
  int16_t SetStaticLink(const std::u16string& StaticLink, bool Test);
  // SetStaticLink (StaticLink, false), counting an added link as appended.
  int16_t AppendStaticLink(const std::u16string& StaticLink);
  int32_t MarkStaticLinks() const { return FAppender; }
  // Takes back the links appended after mark M.
  void ReleaseLinks(int32_t M);
  // Frees the appended links above the marker.
  void RemoveTemporaryStaticLinks();
  void ClearStaticLinks();
  // Frees every link naming RltnIdx, keeping the order of the others.
  void DeleteStaticLinks(TCvxRltnIdx RltnIdx);
  // Frees, without recalculating, every link whose two relations are not both
  // open (after the catalog closed relations).
  void DropClosedStaticLinks();
  // The link at a position 1..LastLink; nil elsewhere.
  TCvxStaticLink* GetStaticLink(int32_t Index) const;
  // "$left[fields]=$right[fields]"; empty outside 1..LastLink.
  std::u16string GetStaticLinkStr(int32_t Index) const;

  // ---- The tree

  int16_t SetPrimaryRltnIdx(TCvxRltnIdx RltnIdx);
  int16_t SetOuterRelations(const TCvxRltnIdxSet& OuterRelations);
  int16_t Recalc();
  TCvxRltnIdx GetParentRltnIdx(TCvxRltnIdx RltnIdx) const;
  TCvxAdlLinkType GetLinkType(TCvxRltnIdx RltnIdx) const;
  int16_t GetLinkData(TCvxRltnIdx RltnIdx) const;

  // The index of the relation that serves its side of the link to its
  // parent (created for a join when missing); 0 for a back link, -1 without
  // a parent.
  TCvxIndexNo GetOwnLinkIndexNo(TCvxRltnIdx RltnIdx);
  // New definitions of the relation's and of its parent's side of the link.
  std::unique_ptr<TCvxSortDef> GetOwnLinkIndexVector(TCvxRltnIdx RltnIdx);
  std::unique_ptr<TCvxSortDef> GetParentLinkIndexVector(TCvxRltnIdx RltnIdx);
  // 0 and an empty text when ParentRltnIdx is not the parent, -95 when the
  // own link index is not open, else 1 and the index specification.
  int16_t GetChildIndexDesc(TCvxRltnIdx RltnIdx, TCvxRltnIdx ParentRltnIdx, std::u16string& ChildIndexSpec);
  int16_t GetParentIndexDesc(TCvxRltnIdx RltnIdx, TCvxRltnIdx ParentRltnIdx, std::u16string& ParentIndexSpec);
  // " child[fields]= parent[fields]"; 0 (also with an empty text when not the
  // parent) or -95.
  int16_t GetEquateJoinStr(TCvxRltnIdx RltnIdx, TCvxRltnIdx ParentRltnIdx, std::u16string& EquateJoinStr);

 private:
  struct TModelEntry {
    TCvxRltnIdx ParentRltnIdx = 0;
    TCvxAdlLinkType LinkType = ltNone;
    int16_t LinkData = 0;
  };
  // The work sets of one recalculation.
  struct TRecalcSets {
    TCvxRltnIdxSet Remaining{};
    TCvxRltnIdxSet Virtual{};
  };

  TCvxRelation* Relation(TCvxRltnIdx RltnIdx) const { return FCatalog->GetRelation(RltnIdx); }
  bool IsVirtual(TCvxRltnIdx RltnIdx) const;
  bool IsActive(TCvxRltnIdx RltnIdx) const;
  const TModelEntry* Entry(TCvxRltnIdx RltnIdx) const;
  void SetEntry(TCvxRltnIdx RltnIdx, TCvxRltnIdx Parent, TCvxAdlLinkType LinkType, int16_t LinkData);
  void Connect(TRecalcSets& Sets, TCvxRltnIdx RltnIdx, TCvxRltnIdx Parent, TCvxAdlLinkType LinkType,
               int16_t LinkData);
  void FreeLinkAt(int32_t Index);
  // The join of a relation attached through one, and its side of it.
  const TCvxStaticLink* JoinOf(TCvxRltnIdx RltnIdx) const;
  const TCvxSortDef* OwnSide(const TCvxStaticLink& Link, TCvxRltnIdx RltnIdx) const;
  const TCvxSortDef* OtherSide(const TCvxStaticLink& Link, TCvxRltnIdx RltnIdx) const;
  std::unique_ptr<TCvxSortDef> RecordIdIndexDef(TCvxRltnIdx RltnIdx, const std::u16string& EmptyName) const;
  bool OwnLinkIndexOpen(TCvxRltnIdx RltnIdx);
  std::u16string Specification(TCvxRltnIdx RltnIdx, const TCvxSortDef& Def) const;

  // Recalc's steps.
  void JoinPass(TRecalcSets& Sets);
  int AttachByJoin(TRecalcSets& Sets, TCvxStaticLink& Link, int32_t Position, bool LeftToRight);
  void Walks(TRecalcSets& Sets, TCvxRltnIdx RltnIdx);
  void RelationColumnWalk(TRecalcSets& Sets, TCvxRltnIdx RltnIdx);
  void LinkColumnWalk(TRecalcSets& Sets, TCvxRltnIdx RltnIdx);
  void LinkColumnAttachment(TRecalcSets& Sets, bool TowardsPrimary);
  void AddOuterParents();

  ICvxLinkCatalog* FCatalog;
  TCvxRltnIdx FPrimaryRltnIdx = 0;
  TCvxRltnIdxSet FShowFiles{};
  std::array<std::unique_ptr<TCvxStaticLink>, MAX_STATIC_LINKS> FStaticLinks;
  int16_t FLastLink = 0;
  int16_t FAppender = 0;
  int16_t FMarker = 0;
  std::vector<TModelEntry> FModel;
  TCvxRltnIdxSet FActiveRelations{};
};
