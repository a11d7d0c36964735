/*
 * Copies three groups of HTTP settings from the configuration record, told apart by their field
 * prefix, into the one ClientConfig type the client understands. The builders share no state and
 * run the same seven assignments, so a setting added to one group has to be added to the others by
 * hand. Values pass through unchanged: nothing is checked, clamped or defaulted here, and a
 * ClientConfig member not assigned keeps its own initial value.
 */
#include "internal/config/http_client_config.h"

namespace spedra::config {

mhttp::ClientConfig NewServiceClientConfig(const Config& c) {
  mhttp::ClientConfig out;
  out.Delay = c.ZOQServiceDelay;
  out.Attempts = c.ZOQServiceAttempts;
  out.Timeout = c.ZOQServiceTimeout;
  out.KeepAlive = c.ZOQServiceKeepAlive;
  out.InsecureSkipVerify = c.ZOQServiceInsecureSkipVerify;
  out.AutoEnableHTTP2 = c.ZOQServiceAutoEnableHTTP2;
  out.ChunkSize = c.ZOQServiceChunkSize;
  return out;
}

mhttp::ClientConfig NewDefaultClientConfig(const Config& c) {
  mhttp::ClientConfig out;
  out.Delay = c.DefaultHTTPDelay;
  out.Attempts = c.DefaultHTTPAttempts;
  out.Timeout = c.DefaultHTTPTimeout;
  out.KeepAlive = c.DefaultHTTPKeepAlive;
  out.InsecureSkipVerify = c.DefaultHTTPInsecureSkipVerify;
  out.AutoEnableHTTP2 = c.DefaultHTTPAutoEnableHTTP2;
  out.ChunkSize = c.DefaultHTTPChunkSize;
  return out;
}

mhttp::ClientConfig NewVersaClientConfig(const Config& c) {
  mhttp::ClientConfig out;
  out.Delay = c.VersaDelay;
  out.Attempts = c.VersaAttempts;
  out.Timeout = c.VersaTimeout;
  out.KeepAlive = c.VersaKeepAlive;
  out.InsecureSkipVerify = c.VersaInsecureSkipVerify;
  out.AutoEnableHTTP2 = c.VersaAutoEnableHTTP2;
  out.ChunkSize = c.VersaChunkSize;
  return out;
}

}  // namespace spedra::config
