/*
 * Holds one JSON object as a compile-time string and hands it out through a single function, with
 * no parsing, file access or allocation. The object has one section per kind of model: speech
 * recognition and speaker models to download, cloud and enterprise providers, locally run models
 * and quality tiers. The first three sections are objects keyed by model id, while the remaining
 * ones are arrays whose entries carry an "id" field. Provider ids are unique only within a
 * section: "openai", "groq" and "mistral" each occur in two, so a lookup needs the section as well
 * as the id.
 */
#include "llm/local_models.h"

namespace quelby::llm {

// The built-in model registry the front end reads; only localProviders is
// read natively.
std::string_view model_registry_document() {
  // The custom delimiter lets the JSON hold quotes and parentheses unescaped; only the closing
  // parenthesis, delimiter and quote together end it. The compiler does not check the JSON, so a
  // stray comma surfaces only when a reader parses it. Byte sizes need 64 bits, since 5889811552
  // is above 4294967295. Optional fields must be allowed to be absent: "recommended" is missing
  // from many local models, and each local provider marks exactly one as true. Downloads ending in
  // .tar.bz2 carry "extractDir", while single-file ones carry "fileName". A local model's
  // "descriptionKey" is "models.local." followed by its id, so the two change together.
  static constexpr std::string_view kDocument = R"registry({
  "parakeetModels": {
    "parakeet-tdt-0.6b-v3": {
      "name": "Parakeet TDT 0.6B v3",
      "description": "Fast multilingual speech recognition",
      "descriptionKey": "models.parakeet_tdt_0.6b_v3",
      "size": "640 MB",
      "sizeMb": 640,
      "url": "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8.tar.bz2",
      "supportedLanguages": [
        "en",
        "de",
        "fr",
        "es",
        "it",
        "pt",
        "nl",
        "pl"
      ],
      "extractDir": "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8"
    }
  },
  "diarizationModels": {
    "sherpa-onnx-pyannote-segmentation-3-0": {
      "name": "Pyannote segmentation 3.0",
      "description": "Speaker segmentation",
      "descriptionKey": "models.pyannote_segmentation_3.0",
      "size": "6 MB",
      "sizeMb": 6,
      "url": "https://github.com/k2-fsa/sherpa-onnx/releases/download/speaker-segmentation-models/sherpa-onnx-pyannote-segmentation-3-0.tar.bz2",
      "extractDir": "sherpa-onnx-pyannote-segmentation-3-0"
    },
    "3dspeaker-campplus-en": {
      "name": "CAM++ speaker embedding",
      "description": "Speaker embeddings for English",
      "descriptionKey": "models.cam++_speaker_embedding",
      "size": "28 MB",
      "sizeMb": 28,
      "url": "https://github.com/k2-fsa/sherpa-onnx/releases/download/speaker-recongition-models/3dspeaker_speech_campplus_sv_en_voxceleb_16k.onnx",
      "fileName": "3dspeaker_speech_campplus_sv_en_voxceleb_16k.onnx"
    }
  },
  "whisperModels": {
    "tiny": {
      "name": "Whisper Tiny",
      "description": "Fastest, lowest accuracy",
      "descriptionKey": "models.whisper_tiny",
      "size": "75 MB",
      "sizeMb": 75,
      "url": "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-tiny.bin",
      "fileName": "ggml-tiny.bin",
      "expectedSizeBytes": 77691713,
      "language": "multilingual"
    },
    "base": {
      "name": "Whisper Base",
      "description": "Fast with fair accuracy",
      "descriptionKey": "models.whisper_base",
      "size": "142 MB",
      "sizeMb": 142,
      "url": "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-base.bin",
      "fileName": "ggml-base.bin",
      "expectedSizeBytes": 147951465,
      "language": "multilingual"
    },
    "small": {
      "name": "Whisper Small",
      "description": "Balanced speed and accuracy",
      "descriptionKey": "models.whisper_small",
      "size": "466 MB",
      "sizeMb": 466,
      "url": "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-small.bin",
      "fileName": "ggml-small.bin",
      "expectedSizeBytes": 487601967,
      "language": "multilingual"
    },
    "medium": {
      "name": "Whisper Medium",
      "description": "High accuracy",
      "descriptionKey": "models.whisper_medium",
      "size": "1.5 GB",
      "sizeMb": 1530,
      "url": "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-medium.bin",
      "fileName": "ggml-medium.bin",
      "expectedSizeBytes": 1533763059,
      "language": "multilingual"
    },
    "large": {
      "name": "Whisper Large",
      "description": "Best accuracy, slowest",
      "descriptionKey": "models.whisper_large",
      "size": "2.9 GB",
      "sizeMb": 2950,
      "url": "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-large-v3.bin",
      "fileName": "ggml-large-v3.bin",
      "expectedSizeBytes": 3095033483,
      "language": "multilingual"
    },
    "turbo": {
      "name": "Whisper Turbo",
      "description": "Near-large accuracy, much faster",
      "descriptionKey": "models.whisper_turbo",
      "size": "1.5 GB",
      "sizeMb": 1620,
      "url": "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin",
      "fileName": "ggml-large-v3-turbo.bin",
      "expectedSizeBytes": 1624555275,
      "language": "multilingual"
    }
  },
  "transcriptionProviders": [
    {
      "id": "openai",
      "name": "OpenAI",
      "baseUrl": "https://api.openai.com/v1",
      "models": [
        {
          "id": "gpt-4o-mini-transcribe",
          "name": "GPT-4o mini Transcribe",
          "description": "Fast cloud transcription",
          "descriptionKey": "models.stt.gpt4o_mini",
          "streaming": false
        },
        {
          "id": "whisper-1",
          "name": "Whisper",
          "description": "Classic Whisper API",
          "descriptionKey": "models.stt.whisper1",
          "streaming": false
        }
      ]
    },
    {
      "id": "groq",
      "name": "Groq",
      "baseUrl": "https://api.groq.com/openai/v1",
      "models": [
        {
          "id": "whisper-large-v3-turbo",
          "name": "Whisper Large v3 Turbo",
          "description": "Very fast Whisper",
          "descriptionKey": "models.stt.groq_turbo",
          "streaming": false
        }
      ]
    },
    {
      "id": "mistral",
      "name": "Mistral",
      "baseUrl": "https://api.mistral.ai/v1",
      "models": [
        {
          "id": "voxtral-mini-latest",
          "name": "Voxtral Mini",
          "description": "Mistral speech recognition",
          "descriptionKey": "models.stt.voxtral",
          "streaming": true
        }
      ]
    }
  ],
  "cloudProviders": [
    {
      "id": "openai",
      "name": "OpenAI",
      "models": [
        {
          "id": "gpt-4.1-mini",
          "name": "GPT-4.1 mini",
          "description": "Fast and capable",
          "descriptionKey": "models.llm.gpt41mini",
          "supportsTemperature": true,
          "tokenParam": "max_tokens"
        },
        {
          "id": "gpt-5-mini",
          "name": "GPT-5 mini",
          "description": "Reasoning model",
          "descriptionKey": "models.llm.gpt5mini",
          "supportsTemperature": false,
          "tokenParam": "max_completion_tokens"
        }
      ]
    },
    {
      "id": "anthropic",
      "name": "Anthropic",
      "models": [
        {
          "id": "claude-haiku-4-5",
          "name": "Claude Haiku 4.5",
          "description": "Fast Claude",
          "descriptionKey": "models.llm.haiku45",
          "supportsTemperature": true,
          "tokenParam": "max_tokens"
        }
      ]
    },
    {
      "id": "gemini",
      "name": "Google Gemini",
      "models": [
        {
          "id": "gemini-2.5-flash-lite",
          "name": "Gemini 2.5 Flash-Lite",
          "description": "Low latency Gemini",
          "descriptionKey": "models.llm.flashlite",
          "supportsTemperature": true,
          "tokenParam": "maxOutputTokens",
          "disableThinking": true
        }
      ]
    },
    {
      "id": "groq",
      "name": "Groq",
      "models": [
        {
          "id": "llama-3.3-70b-versatile",
          "name": "Llama 3.3 70B",
          "description": "Open model on Groq",
          "descriptionKey": "models.llm.groq_llama",
          "supportsTemperature": true,
          "tokenParam": "max_tokens"
        },
        {
          "id": "llama-3.1-8b-instant",
          "name": "Llama 3.1 8B Instant",
          "description": "Fastest on Groq",
          "descriptionKey": "models.llm.groq_instant",
          "supportsTemperature": true,
          "tokenParam": "max_tokens"
        }
      ]
    }
  ],
  "enterpriseProviders": [
    {
      "id": "bedrock",
      "name": "AWS Bedrock",
      "allowCustomModelId": true,
      "models": []
    },
    {
      "id": "azure",
      "name": "Azure OpenAI",
      "allowCustomModelId": true,
      "models": []
    },
    {
      "id": "vertex",
      "name": "Vertex AI",
      "allowCustomModelId": true,
      "models": []
    }
  ],
  "localProviders": [
    {
      "id": "qwen",
      "name": "Qwen",
      "baseUrl": "http://127.0.0.1:8080/v1",
      "promptTemplate": "chatml",
      "models": [
        {
          "id": "qwen3.5-9b-q4_k_m",
          "name": "Qwen3.5 9B",
          "size": "5.5GB",
          "sizeBytes": 5889811552,
          "description": "Powerful hybrid model",
          "descriptionKey": "models.local.qwen3.5-9b-q4_k_m",
          "fileName": "Qwen_Qwen3.5-9B-Q4_K_M.gguf",
          "hfRepo": "bartowski/Qwen_Qwen3.5-9B-GGUF",
          "quantization": "Q4_K_M",
          "contextLength": 32768,
          "recommended": true
        },
        {
          "id": "qwen3.5-4b-q4_k_m",
          "name": "Qwen3.5 4B",
          "size": "2.7GB",
          "sizeBytes": 2871743520,
          "description": "Balanced Qwen3.5 for general use",
          "descriptionKey": "models.local.qwen3.5-4b-q4_k_m",
          "fileName": "Qwen_Qwen3.5-4B-Q4_K_M.gguf",
          "hfRepo": "bartowski/Qwen_Qwen3.5-4B-GGUF",
          "quantization": "Q4_K_M",
          "contextLength": 32768,
          "recommended": false
        },
        {
          "id": "qwen3.5-2b-q4_k_m",
          "name": "Qwen3.5 2B",
          "size": "1.3GB",
          "sizeBytes": 1329766560,
          "description": "Small Qwen3.5 for quick tasks",
          "descriptionKey": "models.local.qwen3.5-2b-q4_k_m",
          "fileName": "Qwen_Qwen3.5-2B-Q4_K_M.gguf",
          "hfRepo": "bartowski/Qwen_Qwen3.5-2B-GGUF",
          "quantization": "Q4_K_M",
          "contextLength": 32768
        },
        {
          "id": "qwen3-8b-q4_k_m",
          "name": "Qwen3 8B",
          "size": "5.0GB",
          "sizeBytes": 5402263552,
          "description": "Latest Qwen3 with thinking mode support",
          "descriptionKey": "models.local.qwen3-8b-q4_k_m",
          "fileName": "Qwen3-8B-Q4_K_M.gguf",
          "hfRepo": "Qwen/Qwen3-8B-GGUF",
          "quantization": "Q4_K_M",
          "contextLength": 32768
        },
        {
          "id": "qwen3-8b-q5_k_m",
          "name": "Qwen3 8B (Q5)",
          "size": "5.9GB",
          "sizeBytes": 6281625600,
          "description": "Higher quality Qwen3 with thinking mode",
          "descriptionKey": "models.local.qwen3-8b-q5_k_m",
          "fileName": "Qwen3-8B-Q5_K_M.gguf",
          "hfRepo": "Qwen/Qwen3-8B-GGUF",
          "quantization": "Q5_K_M",
          "contextLength": 32768
        },
        {
          "id": "qwen3-4b-q4_k_m",
          "name": "Qwen3 4B",
          "size": "2.5GB",
          "sizeBytes": 2684354560,
          "description": "Compact Qwen3 with reasoning capabilities",
          "descriptionKey": "models.local.qwen3-4b-q4_k_m",
          "fileName": "Qwen3-4B-Q4_K_M.gguf",
          "hfRepo": "Qwen/Qwen3-4B-GGUF",
          "quantization": "Q4_K_M",
          "contextLength": 32768
        },
        {
          "id": "qwen3-1.7b-q8_0",
          "name": "Qwen3 1.7B",
          "size": "1.8GB",
          "sizeBytes": 1965555712,
          "description": "Small but capable Qwen3 model",
          "descriptionKey": "models.local.qwen3-1.7b-q8_0",
          "fileName": "Qwen3-1.7B-Q8_0.gguf",
          "hfRepo": "Qwen/Qwen3-1.7B-GGUF",
          "quantization": "Q8_0",
          "contextLength": 32768
        },
        {
          "id": "qwen3-32b-q4_k_m",
          "name": "Qwen3 32B",
          "size": "19.8GB",
          "sizeBytes": 21260251955,
          "description": "Most powerful local Qwen3 with deep reasoning",
          "descriptionKey": "models.local.qwen3-32b-q4_k_m",
          "fileName": "Qwen3-32B-Q4_K_M.gguf",
          "hfRepo": "Qwen/Qwen3-32B-GGUF",
          "quantization": "Q4_K_M",
          "contextLength": 32768
        },
        {
          "id": "qwen2.5-1.5b-instruct-q5_k_m",
          "name": "Qwen2.5 1.5B",
          "size": "1.3GB",
          "sizeBytes": 1395864371,
          "description": "Small model, good for basic tasks",
          "descriptionKey": "models.local.qwen2.5-1.5b-instruct-q5_k_m",
          "fileName": "qwen2.5-1.5b-instruct-q5_k_m.gguf",
          "hfRepo": "Qwen/Qwen2.5-1.5B-Instruct-GGUF",
          "quantization": "Q5_K_M",
          "contextLength": 32768
        },
        {
          "id": "qwen2.5-3b-instruct-q5_k_m",
          "name": "Qwen2.5 3B",
          "size": "2.4GB",
          "sizeBytes": 2620055552,
          "description": "Balanced model for general use",
          "descriptionKey": "models.local.qwen2.5-3b-instruct-q5_k_m",
          "fileName": "qwen2.5-3b-instruct-q5_k_m.gguf",
          "hfRepo": "Qwen/Qwen2.5-3B-Instruct-GGUF",
          "quantization": "Q5_K_M",
          "contextLength": 32768
        },
        {
          "id": "qwen2.5-7b-instruct-q4_k_m",
          "name": "Qwen2.5 7B",
          "size": "4.7GB",
          "sizeBytes": 5025128858,
          "description": "Large model with high quality (Q4_K_M)",
          "descriptionKey": "models.local.qwen2.5-7b-instruct-q4_k_m",
          "fileName": "Qwen2.5-7B-Instruct-Q4_K_M.gguf",
          "hfRepo": "bartowski/Qwen2.5-7B-Instruct-GGUF",
          "quantization": "Q4_K_M",
          "contextLength": 32768
        },
        {
          "id": "qwen2.5-7b-instruct-q5_k_m",
          "name": "Qwen2.5 7B (Q5)",
          "size": "5.4GB",
          "sizeBytes": 5841530470,
          "description": "Large model, high quality reasoning (Q5_K_M)",
          "descriptionKey": "models.local.qwen2.5-7b-instruct-q5_k_m",
          "fileName": "Qwen2.5-7B-Instruct-Q5_K_M.gguf",
          "hfRepo": "bartowski/Qwen2.5-7B-Instruct-GGUF",
          "quantization": "Q5_K_M",
          "contextLength": 32768
        }
      ]
    },
    {
      "id": "mistral",
      "name": "Mistral",
      "baseUrl": "http://127.0.0.1:8080/v1",
      "promptTemplate": "mistral",
      "models": [
        {
          "id": "mistral-nemo-12b-instruct-q4_k_m",
          "name": "Mistral Nemo 12B",
          "size": "7.5GB",
          "sizeBytes": 8028321792,
          "description": "Mistral's 12B model, strong multilingual performance",
          "descriptionKey": "models.local.mistral-nemo-12b-instruct-q4_k_m",
          "fileName": "Mistral-Nemo-12B-Instruct.Q4_K_M.gguf",
          "hfRepo": "bartowski/Mistral-Nemo-12B-Instruct-GGUF",
          "quantization": "Q4_K_M",
          "contextLength": 32768,
          "recommended": true
        },
        {
          "id": "mistral-7b-instruct-v0.3-q4_k_m",
          "name": "Mistral 7B Instruct v0.3",
          "size": "4.4GB",
          "sizeBytes": 4692635648,
          "description": "Fast and efficient instruction model",
          "descriptionKey": "models.local.mistral-7b-instruct-v0.3-q4_k_m",
          "fileName": "Mistral-7B-Instruct-v0.3-Q4_K_M.gguf",
          "hfRepo": "bartowski/Mistral-7B-Instruct-v0.3-GGUF",
          "quantization": "Q4_K_M",
          "contextLength": 32768,
          "recommended": false
        },
        {
          "id": "mistral-7b-instruct-v0.3-q5_k_m",
          "name": "Mistral 7B Instruct v0.3 (Q5)",
          "size": "5.1GB",
          "sizeBytes": 5519900672,
          "description": "Higher quality instruction model",
          "descriptionKey": "models.local.mistral-7b-instruct-v0.3-q5_k_m",
          "fileName": "Mistral-7B-Instruct-v0.3-Q5_K_M.gguf",
          "hfRepo": "bartowski/Mistral-7B-Instruct-v0.3-GGUF",
          "quantization": "Q5_K_M",
          "contextLength": 32768
        }
      ]
    },
    {
      "id": "llama",
      "name": "Meta Llama",
      "baseUrl": "http://127.0.0.1:8080/v1",
      "promptTemplate": "llama3",
      "models": [
        {
          "id": "llama-3.2-1b-instruct-q4_k_m",
          "name": "Llama 3.2 1B",
          "size": "0.8GB",
          "sizeBytes": 847249408,
          "description": "Tiny model for edge devices",
          "descriptionKey": "models.local.llama-3.2-1b-instruct-q4_k_m",
          "fileName": "Llama-3.2-1B-Instruct-Q4_K_M.gguf",
          "hfRepo": "bartowski/Llama-3.2-1B-Instruct-GGUF",
          "quantization": "Q4_K_M",
          "contextLength": 32768,
          "recommended": false
        },
        {
          "id": "llama-3.2-3b-instruct-q4_k_m",
          "name": "Llama 3.2 3B",
          "size": "2.0GB",
          "sizeBytes": 2168958976,
          "description": "Small but capable multilingual model",
          "descriptionKey": "models.local.llama-3.2-3b-instruct-q4_k_m",
          "fileName": "Llama-3.2-3B-Instruct-Q4_K_M.gguf",
          "hfRepo": "bartowski/Llama-3.2-3B-Instruct-GGUF",
          "quantization": "Q4_K_M",
          "contextLength": 32768,
          "recommended": true
        },
        {
          "id": "llama-3.1-8b-instruct-q4_k_m",
          "name": "Llama 3.1 8B",
          "size": "4.9GB",
          "sizeBytes": 5282717696,
          "description": "Powerful model with great performance",
          "descriptionKey": "models.local.llama-3.1-8b-instruct-q4_k_m",
          "fileName": "Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf",
          "hfRepo": "bartowski/Meta-Llama-3.1-8B-Instruct-GGUF",
          "quantization": "Q4_K_M",
          "contextLength": 32768
        }
      ]
    },
    {
      "id": "openai-oss",
      "name": "OpenAI",
      "baseUrl": "http://127.0.0.1:8080/v1",
      "promptTemplate": "harmony",
      "models": [
        {
          "id": "gpt-oss-20b-mxfp4",
          "name": "GPT-OSS 20B",
          "size": "12.1GB",
          "sizeBytes": 12999763968,
          "description": "OpenAI's open-weight model for consumer hardware",
          "descriptionKey": "models.local.gpt-oss-20b-mxfp4",
          "fileName": "gpt-oss-20b-mxfp4.gguf",
          "hfRepo": "ggml-org/gpt-oss-20b-GGUF",
          "quantization": "MXFP4",
          "contextLength": 32768,
          "recommended": true
        }
      ]
    },
    {
      "id": "gemma",
      "name": "Gemma (Google)",
      "baseUrl": "http://127.0.0.1:8080/v1",
      "promptTemplate": "gemma",
      "models": [
        {
          "id": "gemma-4-31b-it-q4_k_m",
          "name": "Gemma 4 31B",
          "size": "19.6GB",
          "sizeBytes": 19598487712,
          "description": "Google's largest Gemma 4, best quality",
          "descriptionKey": "models.local.gemma-4-31b-it-q4_k_m",
          "fileName": "google_gemma-4-31B-it-Q4_K_M.gguf",
          "hfRepo": "bartowski/google_gemma-4-31B-it-GGUF",
          "quantization": "Q4_K_M",
          "contextLength": 32768,
          "recommended": false
        },
        {
          "id": "gemma-4-26b-a4b-it-q4_k_m",
          "name": "Gemma 4 26B MoE",
          "size": "17.0GB",
          "sizeBytes": 17035037632,
          "description": "Google's MoE Gemma 4, fast with 4B active params",
          "descriptionKey": "models.local.gemma-4-26b-a4b-it-q4_k_m",
          "fileName": "google_gemma-4-26B-A4B-it-Q4_K_M.gguf",
          "hfRepo": "bartowski/google_gemma-4-26B-A4B-it-GGUF",
          "quantization": "Q4_K_M",
          "contextLength": 32768
        },
        {
          "id": "gemma-4-e4b-it-q4_k_m",
          "name": "Gemma 4 E4B",
          "size": "5.4GB",
          "sizeBytes": 5812137984,
          "description": "Google's latest multimodal, strong reasoning",
          "descriptionKey": "models.local.gemma-4-e4b-it-q4_k_m",
          "fileName": "google_gemma-4-E4B-it-Q4_K_M.gguf",
          "hfRepo": "bartowski/google_gemma-4-E4B-it-GGUF",
          "quantization": "Q4_K_M",
          "contextLength": 32768,
          "recommended": true
        },
        {
          "id": "gemma-4-e2b-it-q4_k_m",
          "name": "Gemma 4 E2B",
          "size": "3.5GB",
          "sizeBytes": 3711514624,
          "description": "Google's compact Gemma 4, fast and efficient",
          "descriptionKey": "models.local.gemma-4-e2b-it-q4_k_m",
          "fileName": "google_gemma-4-E2B-it-Q4_K_M.gguf",
          "hfRepo": "bartowski/google_gemma-4-E2B-it-GGUF",
          "quantization": "Q4_K_M",
          "contextLength": 32768
        },
        {
          "id": "gemma-3-12b-it-q4_k_m",
          "name": "Gemma 3 12B",
          "size": "7.3GB",
          "sizeBytes": 7847624704,
          "description": "Google's mid-range model, strong reasoning",
          "descriptionKey": "models.local.gemma-3-12b-it-q4_k_m",
          "fileName": "google_gemma-3-12b-it-Q4_K_M.gguf",
          "hfRepo": "bartowski/google_gemma-3-12b-it-GGUF",
          "quantization": "Q4_K_M",
          "contextLength": 32768
        },
        {
          "id": "gemma-3-4b-it-q4_k_m",
          "name": "Gemma 3 4B",
          "size": "2.49GB",
          "sizeBytes": 2489758112,
          "description": "Google's open-weight model, great balance of speed and quality",
          "descriptionKey": "models.local.gemma-3-4b-it-q4_k_m",
          "fileName": "google_gemma-3-4b-it-Q4_K_M.gguf",
          "hfRepo": "bartowski/google_gemma-3-4b-it-GGUF",
          "quantization": "Q4_K_M",
          "contextLength": 32768
        },
        {
          "id": "gemma-3-1b-it-q4_k_m",
          "name": "Gemma 3 1B",
          "size": "0.81GB",
          "sizeBytes": 806058496,
          "description": "Ultra-fast Google model, best for short dictation cleanup",
          "descriptionKey": "models.local.gemma-3-1b-it-q4_k_m",
          "fileName": "google_gemma-3-1b-it-Q4_K_M.gguf",
          "hfRepo": "bartowski/google_gemma-3-1b-it-GGUF",
          "quantization": "Q4_K_M",
          "contextLength": 32768
        }
      ]
    }
  ],
  "cloudModelTiers": [
    {
      "id": "fast",
      "name": "Fast",
      "description": "Lowest latency",
      "descriptionKey": "models.tier.fast"
    },
    {
      "id": "balanced",
      "name": "Balanced",
      "description": "Speed and quality",
      "descriptionKey": "models.tier.balanced"
    },
    {
      "id": "quality",
      "name": "Quality",
      "description": "Best results",
      "descriptionKey": "models.tier.quality"
    }
  ]
})registry";
  // The literal has static storage, so the view stays valid for the whole run and each call
  // returns the same bytes. The length excludes the terminating null, and the text starts at the
  // opening brace and ends at the closing one, with no surrounding whitespace.
  return kDocument;
}

}  // namespace quelby::llm
