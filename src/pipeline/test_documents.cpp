// The small test documents as literal text. The digests that tie them
// together (the manifest's in the profile, the warm-cache fingerprint over
// the profile and the runtime image id) were computed over exactly these
// bytes, and those of the files over zero-filled content of each size:
// change a document and they must be computed again (prepare_test checks
// what this floor can see).
#include "pipeline/test_documents.h"

namespace loomcore::testing {
namespace {

// Holds three JSON documents that describe one small model release, and hands them out as a set of
// pinned documents in which everything else stays built in. The documents refer to one another:
// the profile pins the manifest's digest, file count and byte total, the distribution repeats the
// profile's image and image id, and all three carry the same full model revision. An edit to one
// value can therefore need a matching edit in another document. Each raw string starts right at
// its opening brace and ends with a newline after the closing one, and that newline counts among
// the digested bytes.
constexpr char kProfile[] = R"json({
  "package": "cloud.tidewell.forgebay.pellix38-brisknova-loomcore",
  "serviceId": "pellix38-brisknova-loomcore",
  "targetSerial": "5710224030187",
  "targetIP": "192.168.50.23",
  "apiPort": 8888,
  "image": "cr.tidewell.cloud/forgebay/pellix38-brisknova-loomcore:test-thor",
  "imageId": "sha256:b386bbc36619755a2a1935b15c50a8a47452937003b0828f0dbc16bf092b94a4",
  "model": "pellix-ai/Pellix-3.8-Brisknova-Test",
  "modelRevision": "0123456789abcdef0123456789abcdef01234567",
  "modelFileCount": 8,
  "modelBytes": 466049,
  "modelManifestSHA256": "ac24f1c88cee5b8cdc1c72cf55818b5ae048050e04f90ddaf9365a10dc93314a",
  "servedName": "Pellix3.8-Brisknova",
  "parallel": 8,
  "context": 262144
}
)json";

// The image and imageId under "runtime" equal those of the profile, and runtimeImageSha256 under
// "cache" is the same id without its "sha256:" prefix, so a new runtime image id has to be changed
// in all of these places. The "base" entry must stay, because the whole-run fixture asserts that
// it is there. In the runtime, base and cache entries alike, "url" repeats the modelscope source.
// The modelscope revision is "hf-" followed by the first 12 characters of the full one.
constexpr char kDistribution[] = R"json({
  "namespace": "pellix38-brisknova-loomcore-test",
  "storagePath": "AI 模型/Pellix 测试/Brisknova Loomcore",
  "sources": {
    "huggingface": {
      "repository": "pellix-ai/Pellix-3.8-Brisknova-Test",
      "revision": "0123456789abcdef0123456789abcdef01234567"
    },
    "modelscope": {
      "repository": "PellixAI/Pellix-3.8-Brisknova-Test",
      "revision": "hf-0123456789ab"
    }
  },
  "runtime": {
    "name": "pellix38-test-runtime-delta.tar.gz",
    "size": 3000,
    "sha256": "c81ca5eda5947c7826ad046fdbdc2a25a846b835a6c34c237cc8b3afbe9ec6cc",
    "sources": {
      "huggingface": "https://huggingface.co/tidewell/loomcore-runtime-test/resolve/89abcdef0123456789abcdef0123456789abcdef/pellix38-test-runtime-delta.tar.gz",
      "modelscope": "https://www.modelscope.cn/api/v1/models/tidewell/loomcore-runtime-test/repo?Revision=pellix38-test&FilePath=pellix38-test-runtime-delta.tar.gz"
    },
    "url": "https://www.modelscope.cn/api/v1/models/tidewell/loomcore-runtime-test/repo?Revision=pellix38-test&FilePath=pellix38-test-runtime-delta.tar.gz",
    "image": "cr.tidewell.cloud/forgebay/pellix38-brisknova-loomcore:test-thor",
    "imageId": "sha256:b386bbc36619755a2a1935b15c50a8a47452937003b0828f0dbc16bf092b94a4",
    "base": {
      "name": "loomcore-test-base.tar.gz",
      "size": 5000,
      "sha256": "7ca5bd879f393d9dd05b14f38add9c0fc6b67928f7f2d261b2e47a32ee8219e3",
      "image": "cr.tidewell.cloud/forgebay/loomcore-runtime:test-thor",
      "imageId": "sha256:0e9510c85ec9a2056e76b077c061c4374637c616e3f742c8efddd3c3928ab56f",
      "sources": {
        "huggingface": "https://huggingface.co/tidewell/loomcore-runtime-test/resolve/89abcdef0123456789abcdef0123456789abcdef/loomcore-test-base.tar.gz",
        "modelscope": "https://www.modelscope.cn/api/v1/models/tidewell/loomcore-runtime-test/repo?Revision=loomcore-test-base&FilePath=loomcore-test-base.tar.gz"
      },
      "url": "https://www.modelscope.cn/api/v1/models/tidewell/loomcore-runtime-test/repo?Revision=loomcore-test-base&FilePath=loomcore-test-base.tar.gz"
    }
  },
  "cache": {
    "name": "loomcore-warm-cache-test.tar.gz",
    "size": 348,
    "sha256": "2e384af86a480f952aa16443fd29646a9063865e62d7c403fc7ed697bb771243",
    "sources": {
      "huggingface": "https://huggingface.co/tidewell/loomcore-runtime-test/resolve/89abcdef0123456789abcdef0123456789abcdef/loomcore-warm-cache-test.tar.gz",
      "modelscope": "https://www.modelscope.cn/api/v1/models/tidewell/loomcore-runtime-test/repo?Revision=pellix38-test&FilePath=loomcore-warm-cache-test.tar.gz"
    },
    "url": "https://www.modelscope.cn/api/v1/models/tidewell/loomcore-runtime-test/repo?Revision=pellix38-test&FilePath=loomcore-warm-cache-test.tar.gz",
    "fingerprint": "eae015fb4397245d213a431f48c8d8cf1ec9780073f4c9c806db1c2e3072fff9",
    "runtimeImageSha256": "b386bbc36619755a2a1935b15c50a8a47452937003b0828f0dbc16bf092b94a4",
    "layoutVersion": 1
  }
}
)json";

// The eight sizes must add up to the profile's modelBytes: 1200 + 241 + 150000 + 150000 + 90000 +
// 70000 + 4096 + 512 = 466049. The first two model parts have equal size and content and so share
// one digest, which means a test can tell them apart only by name. Adding or removing a file also
// affects the whole-run tests, which expect the literal total 8 and work out progress from it.
constexpr char kModelManifest[] = R"json({
  "repository": "pellix-ai/Pellix-3.8-Brisknova-Test",
  "revision": "0123456789abcdef0123456789abcdef01234567",
  "files": [
    {
      "path": "config.json",
      "size": 1200,
      "sha256": "655a3ef0465a9f30fddf25f4dde0c19a05c6f9069b83961800c1944165955273"
    },
    {
      "path": "generation_config.json",
      "size": 241,
      "sha256": "f2d7df9f7c7a829d151f2d26f67f11bb6b824fb5ed649c159dd6124c4b4dce60"
    },
    {
      "path": "model-00001-of-00003.safetensors",
      "size": 150000,
      "sha256": "dd3df6b01f055a24175224d8bd5cc6f2e9b5b29e7c027a1b137cdda762aee179"
    },
    {
      "path": "model-00002-of-00003.safetensors",
      "size": 150000,
      "sha256": "dd3df6b01f055a24175224d8bd5cc6f2e9b5b29e7c027a1b137cdda762aee179"
    },
    {
      "path": "model-00003-of-00003.safetensors",
      "size": 90000,
      "sha256": "958749651d67b7f935648ba3457e50047e20e2fe965a87f459334d4bde823246"
    },
    {
      "path": "tokenizer/tokenizer.json",
      "size": 70000,
      "sha256": "f51b279903037b37ea1828a1021499995718d38016cad6c0da30962a41be052f"
    },
    {
      "path": "vision/encoder/weights.safetensors",
      "size": 4096,
      "sha256": "ad7facb2586fc6e966c004d7d1d16b024f5805ff7cb47c7a85dabd8b48892ca7"
    },
    {
      "path": "README.md",
      "size": 512,
      "sha256": "076a27c79e5ace2a3d47f9dd2e83e4ff6ea8872b3c2218f66c92b89b55f36560"
    }
  ]
}
)json";

}  // namespace

// Returns a fresh set on each call, so a test may alter its own copy of the set without affecting
// another test.
PinnedDocuments smallDocuments() {
  PinnedDocuments docs = builtinDocuments();
  // These three are replaced together because they only agree with each other; a small profile
  // beside the built-in manifest would pin the wrong digest, count and total.
  docs.profile = kProfile;
  docs.distribution = kDistribution;
  docs.modelManifest = kModelManifest;
  return docs;
}

}  // namespace loomcore::testing
