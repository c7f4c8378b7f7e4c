#pragma once
// The LV2 bundle under test as lilv reads it: the world, the plug-in and its
// ports, and the small wrappers around lilv's nodes.

#include <lilv/lilv.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace lv2host
{

namespace fs = std::filesystem;

constexpr const char* kRdfsLabel = "http://www.w3.org/2000/01/rdf-schema#label";
constexpr const char* kRdfsRange = "http://www.w3.org/2000/01/rdf-schema#range";
constexpr const char* kRdfType = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";
constexpr const char* kRdfValue = "http://www.w3.org/1999/02/22-rdf-syntax-ns#value";

// lilv nodes free themselves.
struct NodeFree
{
    void operator()(LilvNode* node) const { lilv_node_free(node); }
};
using Node = std::unique_ptr<LilvNode, NodeFree>;

struct NodesFree
{
    void operator()(LilvNodes* nodes) const { lilv_nodes_free(nodes); }
};
using Nodes = std::unique_ptr<LilvNodes, NodesFree>;

std::string text(const LilvNode* node);
bool isNumber(const LilvNode* node);
double numberOf(const LilvNode* node);

// The folder as lilv names bundles: a file URI ending in a slash.
std::string bundleUri(const fs::path& folder);

// The URI of one of Velour's parameters ("cutoff").
std::string parameterUri(const std::string& pluginUri, const char* id);

// The world with the LV2 vocabularies of the system (for plug-in classes)
// and the one bundle under test. LV2_PATH is set as an option, so a Velour
// installed in ~/.lv2 cannot stand in for the bundle of this build.
struct World
{
    World(const fs::path& bundle, const std::string& pluginUri);
    ~World();

    World(const World&) = delete;
    World& operator=(const World&) = delete;

    Node uri(const char* u) const { return Node(lilv_new_uri(world, u)); }
    Node uri(const std::string& u) const { return uri(u.c_str()); }

    LilvWorld* world = nullptr;
    const LilvPlugin* plugin = nullptr;
};

struct PortInfo
{
    enum class Kind { audio, control, atom, other };
    uint32_t index = 0;
    Kind kind = Kind::other;
    bool input = false;
    std::string symbol;
    std::string designation;
    float minimum = 0.0f, maximum = 0.0f, defaultValue = 0.0f;
    bool supportsMidi = false;
    size_t minimumSize = 0;  // rsz:minimumSize of an atom port, 0 when not given
};

std::vector<PortInfo> describePorts(const World& w);

}  // namespace lv2host
