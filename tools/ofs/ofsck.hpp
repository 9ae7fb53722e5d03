// An ofs checker that reads an image on its own, without the kernel's code:
// the superblock and geometry, the journal (no committed transaction left),
// every inode's block tree, the bitmap against the blocks reachable from the
// inodes, every directory entry, link counts and reachability from the root.
// An inode in use with link count 0 and no name is an orphan the kernel's
// mount frees, counted, not a problem. Blocks marked in the bitmap that
// nothing names are leaked space, counted apart from the problems: a power
// cut without the journal leaves them, nothing on the volume is wrong, and
// the kernel's mount (when the superblock says the volume was changed) or
// repair() gives them back. On a volume so marked, an inode in use that no
// directory names is leaked too (the cut fell between the write-backs that
// remove a name and free its inode, or make an inode and name it), and
// blocks mapped past a file's size are a write or truncate the cut stopped,
// which the mount cuts short.
// It also lists and reads files, so tests can compare what a kernel wrote.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ofsck {

struct Geometry {
    uint64_t version = 0, total = 0, inodes = 0, bm_start = 0, bm_blocks = 0, itable = 0, data_start = 0,
             root = 0, inode_size = 0, entry_size = 0, name_len = 0, jstart = 0, jlen = 0, directs = 0,
             state = 0;
};

struct Result {
    bool mountable = false;
    Geometry geo;
    std::vector<std::string> problems;
    uint64_t files = 0, dirs = 0, links = 0, blocks_used = 0;
    // Inodes with link count 0 that no directory names: unlinked while
    // open when the machine stopped; the next mount frees them.
    uint64_t orphans = 0;
    // Leaked blocks, in ascending order; on a volume marked changed, inodes
    // in use with a link count that no directory names (files, links and
    // directories that name nothing).
    std::vector<uint64_t> leaked, leaked_inodes;
    // On a volume marked changed, inodes that map blocks past their size (a
    // write or truncate a cut stopped): the next mount cuts them.
    std::vector<uint64_t> past_end;
    // The superblock's state word says the volume was changed without the
    // journal since its bitmap was last rebuilt: the next mount rebuilds it.
    bool changed = false;
    bool pending_journal = false;
    // Problems past the first MAX_PROBLEMS are counted, not listed: a
    // crafted image can name one block from millions of places.
    static constexpr uint64_t MAX_PROBLEMS = 100;
    uint64_t unlisted = 0;
    void problem(const std::string& p);
    bool damaged() const { return !mountable || !problems.empty(); }
    bool clean() const { return !damaged() && leaked.empty() && leaked_inodes.empty() && past_end.empty(); }
    std::string text() const;
};

// Frees the leaked inodes with what they name, clears the leaked blocks'
// bits and the superblock's state word of an image with no problems and no
// inode to cut short; the number of leaked blocks and inodes given back (0
// when there is none or the image is not such an image).
uint64_t repair(std::vector<uint8_t>& bytes);

struct Entry {
    std::string name;
    uint64_t inode = 0;
    uint64_t type = 0;
};

class Image {
   public:
    explicit Image(const std::vector<uint8_t>& bytes) : d_(bytes) {}
    Result check() const;
    // Path lookup from the root without following symbolic links; 0 when
    // missing.
    uint64_t lookup(const std::string& path) const;
    bool read_file(uint64_t inode, std::string* out) const;
    bool read_path(const std::string& path, std::string* out) const;
    std::vector<Entry> list(uint64_t dir) const;
    uint64_t type_of(uint64_t inode) const;
    uint64_t size_of(uint64_t inode) const;
    uint64_t links_of(uint64_t inode) const;
    bool geometry(Geometry* g, std::string* why) const;
    // Every mapped data block of the file as (logical, disk) and every
    // pointer block, with problems found on the way. With enter, a pointer
    // block is read only when enter(block) says so: a check reads each block
    // once however many trees name it. Subtrees that start at logical block
    // upto or later are not read (a reader needs no more than the size).
    void walk(uint64_t inode, std::vector<std::pair<uint64_t, uint64_t>>* data, std::vector<uint64_t>* meta,
              std::vector<std::string>* problems, const std::function<bool(uint64_t)>& enter = {},
              uint64_t upto = UINT64_MAX) const;

   private:
    uint64_t u64at(uint64_t byte) const;
    uint64_t blockword(uint64_t block, uint64_t idx) const;
    uint64_t inode_field(uint64_t inode, uint64_t off) const;
    uint64_t max_blocks() const;
    // A directory holds no more bytes than the volume: a larger size is not
    // read (a crafted one would cost the whole mappable range per reading).
    bool dir_fits(uint64_t dir) const;
    bool in_data(uint64_t b) const;
    const std::vector<uint8_t>& d_;
    mutable Geometry g_;
    mutable bool have_ = false;
};

}  // namespace ofsck
