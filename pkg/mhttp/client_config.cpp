/*
 * Copies one family of settings from the configuration record into a ClientConfig, once for each
 * of three clients. No value is checked or adjusted here, so an attempt count of 0 passes straight
 * through. The three builders assign the same seven fields; a field that a builder leaves out
 * keeps the default that ClientConfig gives it.
 */
#include "pkg/mhttp/client_config.h"

namespace spedra::mhttp {

ClientConfig NewServiceClientConfig(const config::Config& c) {
  ClientConfig out;
  out.Delay = c.ZOQServiceDelay;
  out.Attempts = c.ZOQServiceAttempts;
  out.Timeout = c.ZOQServiceTimeout;
  out.KeepAlive = c.ZOQServiceKeepAlive;
  out.InsecureSkipVerify = c.ZOQServiceInsecureSkipVerify;
  out.AutoEnableHTTP2 = c.ZOQServiceAutoEnableHTTP2;
  out.ChunkSize = c.ZOQServiceChunkSize;
  return out;
}

ClientConfig NewDefaultClientConfig(const config::Config& c) {
  ClientConfig out;
  out.Delay = c.DefaultHTTPDelay;
  out.Attempts = c.DefaultHTTPAttempts;
  out.Timeout = c.DefaultHTTPTimeout;
  out.KeepAlive = c.DefaultHTTPKeepAlive;
  out.InsecureSkipVerify = c.DefaultHTTPInsecureSkipVerify;
  out.AutoEnableHTTP2 = c.DefaultHTTPAutoEnableHTTP2;
  out.ChunkSize = c.DefaultHTTPChunkSize;
  return out;
}

ClientConfig NewVersaClientConfig(const config::Config& c) {
  ClientConfig out;
  out.Delay = c.VersaDelay;
  out.Attempts = c.VersaAttempts;
  out.Timeout = c.VersaTimeout;
  out.KeepAlive = c.VersaKeepAlive;
  out.InsecureSkipVerify = c.VersaInsecureSkipVerify;
  out.AutoEnableHTTP2 = c.VersaAutoEnableHTTP2;
  out.ChunkSize = c.VersaChunkSize;
  return out;
}

}  // namespace spedra::mhttp
